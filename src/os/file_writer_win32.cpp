#include "os/file_writer.hpp"

#include "os/file_reader.hpp"
#include "os/paths.hpp"

#include <windows.h>

namespace klipsor {
namespace {
// WriteFile reports a full volume as ERROR_DISK_FULL, and as ERROR_HANDLE_DISK_FULL on some
// file systems and redirectors.
void fail(WriteFailure* failure) {
    DWORD const code = GetLastError();
    std::string const text = last_os_error();
    if (failure) *failure = {text, code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL};
}
} // namespace

std::unique_ptr<NewFile> NewFile::create(std::string const& path, WriteFailure* failure) {
    HANDLE h = CreateFileW(win32_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        fail(failure);
        return nullptr;
    }
    return std::unique_ptr<NewFile>(new NewFile(reinterpret_cast<std::intptr_t>(h)));
}

NewFile::~NewFile() {
    if (open_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool NewFile::write_all(void const* data, std::size_t n, WriteFailure* failure) {
    auto const* p = static_cast<char const*>(data);
    while (n > 0) {
        DWORD const chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
        DWORD written = 0;
        bool const ok = WriteFile(reinterpret_cast<HANDLE>(handle_), p, chunk, &written, nullptr) != 0;
        if (ok && written == 0) SetLastError(ERROR_DISK_FULL);  // a disk file that takes nothing more is full
        if (!ok || written == 0) {
            fail(failure);
            return false;
        }
        p += written;
        n -= written;
    }
    return true;
}

bool NewFile::close(WriteFailure* failure) {
    open_ = false;
    if (CloseHandle(reinterpret_cast<HANDLE>(handle_))) return true;
    fail(failure);
    return false;
}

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
