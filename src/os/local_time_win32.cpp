/*
 * Prints the local time, which GetLocalTime delivers already split into fields, padded to two
 * digits.
 */
#include "os/local_time.hpp"
#include "os/paths.hpp"

#include <cstdio>

#include <windows.h>

namespace klipsor {
std::string local_time_hms() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", st.wHour, st.wMinute, st.wSecond);
    return buf;
}
} // namespace klipsor
