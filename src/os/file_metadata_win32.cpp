#include "os/file_metadata.hpp"

#include "os/error_text.hpp"
#include "os/paths.hpp"

#include <windows.h>

namespace klipsor {
namespace {
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opened for its metadata only (`access`: FILE_READ_ATTRIBUTES or FILE_WRITE_ATTRIBUTES), sharing
// everything; a folder opens too.
HANDLE open_for_metadata(wchar_t const* path, DWORD access, DWORD flags = 0) {
    return CreateFileW(path, access, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

// `now` with `added` set; FILE_ATTRIBUTE_NORMAL is valid only alone.
DWORD with_attributes(DWORD now, DWORD added) { return (now & ~DWORD(FILE_ATTRIBUTE_NORMAL)) | added; }

void note(std::string& problems, char const* what) {
    if (!problems.empty()) problems += "; ";
    problems += std::string(what) + ": " + last_os_error();
}
} // namespace

// The entry's own attributes decide: std::filesystem's link test does not see reparse points
// in this runtime.
bool is_link(std::filesystem::path const& path) {
    DWORD const attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::optional<FileIdentity> file_identity(std::filesystem::path const& path) {
    // Without following a reparse point.
    HANDLE h = open_for_metadata(path.c_str(), FILE_READ_ATTRIBUTES, FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    bool const ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return std::nullopt;
    FileIdentity id;
    id.volume = info.dwVolumeSerialNumber;
    id.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size_bytes = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // FILETIME counts 100 ns steps.
    id.mtime_ns = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                            info.ftLastWriteTime.dwLowDateTime) * 100;
    return id;
}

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
    HANDLE h = open_for_metadata(wto.c_str(), FILE_WRITE_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE || !SetFileTime(h, &src.ftCreationTime, &src.ftLastAccessTime, &src.ftLastWriteTime))
        note(r.problems, "даты");
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    // Last, since a read-only file no longer takes new times.
    DWORD const kept = src.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    DWORD const now = GetFileAttributesW(wto.c_str());
    if (kept != 0 && (now == INVALID_FILE_ATTRIBUTES || !SetFileAttributesW(wto.c_str(), with_attributes(now, kept))))
        note(r.problems, "атрибуты");
    return r;
}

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
    set.FileAttributes = kept ? with_attributes(dst.FileAttributes, kept) : 0;  // 0: unchanged
    if (!SetFileInformationByHandle(reinterpret_cast<HANDLE>(to), FileBasicInfo, &set, sizeof set))
        note(r.problems, "даты и атрибуты");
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
    if (now != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(wpath.c_str(), with_attributes(now, FILE_ATTRIBUTE_READONLY));
}
} // namespace klipsor
