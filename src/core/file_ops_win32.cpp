#include "core/file_ops.hpp"
#include "core/paths.hpp"

#include <windows.h>

namespace klipsor {
// FlushFileBuffers needs a handle with write access; the file is opened for that alone.
bool flush_file(std::string const& path) {
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool const ok = FlushFileBuffers(h) != 0;
    CloseHandle(h);
    return ok;
}

// NTFS journals its directory entries itself; there is nothing to flush for a directory.
bool flush_directory(std::string const&) { return true; }
} // namespace klipsor
