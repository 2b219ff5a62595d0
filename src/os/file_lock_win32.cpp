#include "os/file_lock.hpp"
#include "os/error_text.hpp"
#include "os/paths.hpp"

#include <windows.h>

namespace klipsor {
struct FileLock::Native {
    HANDLE h = INVALID_HANDLE_VALUE;
};

FileLock::FileLock(std::unique_ptr<Native> native) : native_(std::move(native)) {}

FileLock::~FileLock() { CloseHandle(native_->h); }

std::unique_ptr<FileLock> FileLock::take(std::string const& path, Wait wait, std::string* error) {
    auto fail = [&](std::string const& why) -> std::unique_ptr<FileLock> {
        if (error) *error = why;
        return nullptr;
    };
    // No FILE_SHARE_DELETE: while we hold the file open nobody can delete it, and so nobody can
    // remove the directory around it. Not inheritable, so no child keeps it open after us.
    HANDLE h = CreateFileW(win32_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
    OVERLAPPED at{};
    DWORD const flags = LOCKFILE_EXCLUSIVE_LOCK | (wait == Wait::no ? LOCKFILE_FAIL_IMMEDIATELY : 0);
    if (!LockFileEx(h, flags, 0, 1, 0, &at)) {
        std::string const why = last_os_error();
        CloseHandle(h);
        return fail(why);
    }
    auto native = std::make_unique<Native>();
    native->h = h;
    return std::unique_ptr<FileLock>(new FileLock(std::move(native)));
}
} // namespace klipsor
