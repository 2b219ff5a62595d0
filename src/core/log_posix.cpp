#include "core/log.hpp"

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

namespace klipsor {
bool append_to_file(std::string const& path, std::string const& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) return false;
    bool const ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}
} // namespace klipsor
