// POST "/scan": the quick estimate of a job on a folder, computed on the request's thread.
#pragma once
#include <nlohmann/json.hpp>

#include "server/http.hpp"

namespace klipsor {
void route_scan(H& h, nlohmann::ordered_json const& body);
} // namespace klipsor
