#include "desktop/window.hpp"

#include <stdexcept>

namespace klipsor {
// This build has no window shell, so start-up always goes on in browser mode.
bool window_available() { return false; }

void run_window(Server&, std::string const&) { throw std::runtime_error("окно недоступно в этой сборке"); }
} // namespace klipsor
