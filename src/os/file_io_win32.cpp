#include "os/file_io.hpp"

#include "os/paths.hpp"

#include <windows.h>

namespace klipsor {
namespace {
HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Sharing everything, FILE_SHARE_DELETE too: a file that another program renames or deletes
// meanwhile stays usable.
HANDLE open_handle(std::string const& path, DWORD access, DWORD disposition) {
    return CreateFileW(win32_path(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// All n bytes, or false with GetLastError telling why; a disk file that takes nothing more is full.
bool write_fully(HANDLE h, void const* data, std::size_t n) {
    auto const* p = static_cast<char const*>(data);
    while (n > 0) {
        DWORD const chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
        DWORD written = 0;
        bool const ok = WriteFile(h, p, chunk, &written, nullptr) != 0;
        if (ok && written == 0) SetLastError(ERROR_DISK_FULL);
        if (!ok || written == 0) return false;
        p += written;
        n -= written;
    }
    return true;
}

// WriteFile reports a full volume as ERROR_DISK_FULL, and as ERROR_HANDLE_DISK_FULL on some
// file systems and redirectors.
void fail(WriteFailure* failure) {
    DWORD const code = GetLastError();
    std::string const text = last_os_error();
    if (failure) *failure = {text, code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL};
}
} // namespace

std::unique_ptr<ReadOnlyFile> ReadOnlyFile::open(std::string const& path, std::string* error) {
    HANDLE h = open_handle(path, GENERIC_READ, OPEN_EXISTING);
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

ReadOnlyFile::~ReadOnlyFile() { CloseHandle(handle_of(handle_)); }

bool ReadOnlyFile::size(std::uint64_t& out) const {
    LARGE_INTEGER li;
    if (!GetFileSizeEx(handle_of(handle_), &li)) return false;
    out = static_cast<std::uint64_t>(li.QuadPart);
    return true;
}

long long ReadOnlyFile::read_at(std::uint64_t offset, void* buf, std::size_t n) {
    count_read();
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(handle_of(handle_), buf, static_cast<DWORD>(n), &got, &ov)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        return -1;
    }
    return got;
}

std::unique_ptr<NewFile> NewFile::create(std::string const& path, WriteFailure* failure) {
    HANDLE h = open_handle(path, GENERIC_WRITE, CREATE_ALWAYS);
    if (h == INVALID_HANDLE_VALUE) {
        fail(failure);
        return nullptr;
    }
    return std::unique_ptr<NewFile>(new NewFile(reinterpret_cast<std::intptr_t>(h)));
}

NewFile::~NewFile() {
    if (open_) CloseHandle(handle_of(handle_));
}

bool NewFile::write_all(void const* data, std::size_t n, WriteFailure* failure) {
    if (write_fully(handle_of(handle_), data, n)) return true;
    fail(failure);
    return false;
}

bool NewFile::close(WriteFailure* failure) {
    open_ = false;
    if (CloseHandle(handle_of(handle_))) return true;
    fail(failure);
    return false;
}

// Opened with FILE_APPEND_DATA alone, every write lands at the end of the file as one step, so
// lines of different threads never overwrite each other (the C runtime's "ab" mode seeks to the
// end and then writes, two steps that threads can interleave).
bool append_to_file(std::string const& path, std::string const& bytes) {
    HANDLE h = open_handle(path, FILE_APPEND_DATA, OPEN_ALWAYS);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool const ok = write_fully(h, bytes.data(), bytes.size());
    CloseHandle(h);
    return ok;
}
} // namespace klipsor
