#include "core/log.hpp"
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

namespace klipsor {
// Opened with FILE_APPEND_DATA alone, every write lands at the end of the file as one step, so
// lines of different threads never overwrite each other (the C runtime's "ab" mode seeks to the
// end and then writes, two steps that threads can interleave).
bool append_to_file(std::string const& path, std::string const& bytes) {
    HANDLE h = CreateFileW(win32_path(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool const ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
    CloseHandle(h);
    return ok;
}
} // namespace klipsor
