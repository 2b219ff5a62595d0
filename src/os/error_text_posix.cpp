/*
 * Describes errno values, trying the shared Russian phrases first and falling back on strerror for
 * the rest.
 */
#include "os/error_text.hpp"

#include <cerrno>
#include <cstring>

namespace klipsor {
std::string system_error_text(int code) {
    std::string const common = common_errno_text(code);
    return common.empty() ? std::string(std::strerror(code)) : common;
}

std::string last_os_error() { return system_error_text(errno); }
} // namespace klipsor
