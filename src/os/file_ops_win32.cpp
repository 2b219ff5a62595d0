#include "os/file_ops.hpp"
#include "os/error_text.hpp"
#include "os/paths.hpp"

#include <windows.h>

namespace klipsor {
// Without MOVEFILE_COPY_ALLOWED the system refuses a move to another volume with
// ERROR_NOT_SAME_DEVICE instead of copying on its own, which would neither flush the copy before
// the source goes nor tell a full drive from other failures.
Renamed rename_on_volume(std::string const& from, std::string const& to, std::string* error) {
    if (MoveFileExW(win32_path(from).c_str(), win32_path(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return Renamed::done;
    if (GetLastError() == ERROR_NOT_SAME_DEVICE) return Renamed::other_volume;
    if (error) *error = last_os_error();
    return Renamed::failed;
}

// Asking for DELETE access is what a rename over the file or its deletion asks for; sharing
// everything ourselves, only another handle's share mode can refuse it.
bool held_open_elsewhere(std::string const& path) {
    HANDLE h = CreateFileW(win32_path(path).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

std::optional<std::uint64_t> free_space_bytes(std::string const& dir) {
    ULARGE_INTEGER available{}, total{}, free{};
    if (!GetDiskFreeSpaceExW(win32_path(dir).c_str(), &available, &total, &free)) return std::nullopt;
    return available.QuadPart;
}

// A directory link or junction goes with RemoveDirectoryW, a file link with DeleteFileW; neither
// touches what the link names. Last, a handle opened on the link itself is closed for deletion.
// (Wine refuses all three for a Unix link, which is then left, and the failure reported.)
std::error_code remove_link_itself(std::string const& path) {
    std::wstring const w = win32_path(path);
    if (RemoveDirectoryW(w.c_str()) || DeleteFileW(w.c_str())) return {};
    DWORD code = GetLastError();
    HANDLE h = CreateFileW(w.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_DELETE_ON_CLOSE,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        if (GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
    }
    return std::error_code(static_cast<int>(code), std::system_category());
}

// The directory takes its parent's access list: under the user's own data folder that is private.
bool create_private_dir(std::string const& path, std::error_code& ec) {
    ec.clear();
    if (CreateDirectoryW(win32_path(path).c_str(), nullptr)) return true;
    DWORD const code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) ec = std::error_code(static_cast<int>(code), std::system_category());
    return false;
}

bool create_private_file(std::string const& path, std::error_code& ec) {
    ec.clear();
    HANDLE h = CreateFileW(win32_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
        return false;
    }
    CloseHandle(h);
    return true;
}

bool private_dir_usable(std::string const& path, std::string* why) {
    DWORD const attrs = GetFileAttributesW(win32_path(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return true;
    if (why) *why = "это не папка";
    return false;
}

// FlushFileBuffers needs a handle with write access; the file is opened for that alone.
bool flush_file(std::string const& path) {
    HANDLE h = CreateFileW(win32_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool const ok = FlushFileBuffers(h) != 0;
    CloseHandle(h);
    return ok;
}

// NTFS journals its directory entries itself; there is nothing to flush for a directory.
bool flush_directory(std::string const&) { return true; }
} // namespace klipsor
