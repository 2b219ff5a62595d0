// GET "/pick": the folder the user chooses in the platform's folder dialog, as {"path": ...}.
// The dialog lives in the desktop module, which hands it in at start-up; the server only calls it.
#pragma once
#include <functional>
#include <string>

#include "server/http.hpp"

namespace klipsor {
// The function the route calls on the request's thread; until one is set it answers "".
void set_folder_picker(std::function<std::string()> pick);
void route_pick(H& h);
} // namespace klipsor
