#include "core/file_ops.hpp"
#include "core/paths.hpp"

#include <windows.h>

namespace klipsor {
// The directory takes its parent's access list: under the user's own data folder that is private.
bool create_private_dir(std::string const& path, std::error_code& ec) {
    ec.clear();
    if (CreateDirectoryW(widen(path).c_str(), nullptr)) return true;
    DWORD const code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) ec = std::error_code(static_cast<int>(code), std::system_category());
    return false;
}

bool create_private_file(std::string const& path, std::error_code& ec) {
    ec.clear();
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
        return false;
    }
    CloseHandle(h);
    return true;
}

bool private_dir_usable(std::string const& path, std::string* why) {
    DWORD const attrs = GetFileAttributesW(widen(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return true;
    if (why) *why = "это не папка";
    return false;
}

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
