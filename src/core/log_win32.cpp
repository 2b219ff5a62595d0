#include "core/log.hpp"
#include "core/paths.hpp"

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

namespace klipsor {
bool append_to_file(std::string const& path, std::string const& bytes) {
    std::FILE* f = _wfopen(widen(path).c_str(), L"ab");
    if (!f) return false;
    bool const ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}
} // namespace klipsor
