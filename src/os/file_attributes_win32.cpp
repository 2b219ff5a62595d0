#include "os/file_attributes.hpp"
#include "os/paths.hpp"

#include <windows.h>

#include "os/file_reader.hpp"

namespace klipsor {
namespace {
void note(std::string& problems, char const* what) {
    if (!problems.empty()) problems += "; ";
    problems += std::string(what) + ": " + last_os_error();
}
} // namespace

// Windows keeps access rights in the file's security descriptor, which a new file inherits from
// its directory; there are no permission bits that could be looser, so the file may go in place.
AttributesCopied copy_attributes(std::string const& from, std::string const& to) {
    AttributesCopied r;
    r.private_enough = true;
    std::wstring const wfrom = win32_path(from), wto = win32_path(to);
    WIN32_FILE_ATTRIBUTE_DATA src{};
    if (!GetFileAttributesExW(wfrom.c_str(), GetFileExInfoStandard, &src)) {
        note(r.problems, "атрибуты оригинала");
        return r;
    }
    HANDLE h = CreateFileW(wto.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE || !SetFileTime(h, &src.ftCreationTime, &src.ftLastAccessTime, &src.ftLastWriteTime))
        note(r.problems, "даты");
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    // Last, since a read-only file no longer takes new times.
    DWORD const kept = src.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    DWORD const now = GetFileAttributesW(wto.c_str());
    if (kept != 0 && (now == INVALID_FILE_ATTRIBUTES || !SetFileAttributesW(wto.c_str(), (now & ~FILE_ATTRIBUTE_NORMAL) | kept)))
        note(r.problems, "атрибуты");
    return r;
}

bool clear_read_only(std::string const& path) {
    std::wstring const wpath = win32_path(path);
    DWORD const now = GetFileAttributesW(wpath.c_str());
    if (now == INVALID_FILE_ATTRIBUTES || (now & FILE_ATTRIBUTE_READONLY) == 0) return false;
    DWORD const without = now & ~DWORD(FILE_ATTRIBUTE_READONLY);
    return SetFileAttributesW(wpath.c_str(), without == 0 ? FILE_ATTRIBUTE_NORMAL : without) != 0;
}

void restore_read_only(std::string const& path) {
    std::wstring const wpath = win32_path(path);
    DWORD const now = GetFileAttributesW(wpath.c_str());
    if (now != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(wpath.c_str(), (now & ~DWORD(FILE_ATTRIBUTE_NORMAL)) | FILE_ATTRIBUTE_READONLY);
}
} // namespace klipsor

namespace klipsor {
// Dates and the read-only and hidden attributes in one call on the handle, so that a read-only
// attribute cannot keep the dates from being set.
AttributesCopied copy_open_attributes(std::intptr_t from, std::intptr_t to) {
    AttributesCopied r;
    r.private_enough = true;
    FILE_BASIC_INFO src{};
    if (!GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(from), FileBasicInfo, &src, sizeof src)) {
        note(r.problems, "атрибуты оригинала");
        return r;
    }
    FILE_BASIC_INFO dst{};
    if (!GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(to), FileBasicInfo, &dst, sizeof dst)) {
        note(r.problems, "атрибуты");
        return r;
    }
    DWORD const kept = src.FileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    FILE_BASIC_INFO set{};
    set.CreationTime = src.CreationTime;
    set.LastAccessTime = src.LastAccessTime;
    set.LastWriteTime = src.LastWriteTime;
    set.FileAttributes = kept ? (dst.FileAttributes & ~FILE_ATTRIBUTE_NORMAL) | kept : 0;  // 0: unchanged
    if (!SetFileInformationByHandle(reinterpret_cast<HANDLE>(to), FileBasicInfo, &set, sizeof set))
        note(r.problems, "даты и атрибуты");
    return r;
}
} // namespace klipsor
