// A start-up failure on Linux: one line on standard error.
#include <iostream>

#include "desktop/startup.hpp"

namespace klipsor {
void tell_startup_failure(std::string const& text) { std::cerr << text << std::endl; }
} // namespace klipsor
