/*
 * Formats the current local time; localtime_r fills the caller's own struct, so threads share no
 * result buffer.
 */
#include "os/local_time.hpp"

#include <cstdio>
#include <ctime>

namespace klipsor {
std::string local_time_hms() {
    std::time_t const now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}
} // namespace klipsor
