#include "os/file_reader.hpp"

#include "os/paths.hpp"

#include <windows.h>

namespace klipsor {
std::unique_ptr<ReadOnlyFile> ReadOnlyFile::open(std::string const& path, std::string* error) {
    // FILE_SHARE_DELETE too: a file that another program renames or deletes meanwhile stays readable.
    HANDLE h = CreateFileW(win32_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (error) *error = last_os_error();
        return nullptr;
    }
    // A device name such as "CON.mp4" opens the device itself, whose reads can wait for input.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        if (error) *error = NOT_A_FILE;
        return nullptr;
    }
    return std::unique_ptr<ReadOnlyFile>(new ReadOnlyFile(reinterpret_cast<std::intptr_t>(h)));
}

ReadOnlyFile::~ReadOnlyFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

bool ReadOnlyFile::size(std::uint64_t& out) const {
    LARGE_INTEGER li;
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &li)) return false;
    out = static_cast<std::uint64_t>(li.QuadPart);
    return true;
}

long long ReadOnlyFile::read_at(std::uint64_t offset, void* buf, std::size_t n) {
    count_read();
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buf, static_cast<DWORD>(n), &got, &ov)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        return -1;
    }
    return got;
}
} // namespace klipsor
