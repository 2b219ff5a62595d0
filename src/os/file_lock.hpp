// An exclusive lock on a file, held for as long as its owner lives: flock on POSIX, LockFileEx
// on Windows. The system drops the lock when the process ends however it ends, so a lock that can
// be taken tells that its last holder is gone. Built from file_lock_posix.cpp or file_lock_win32.cpp.
#pragma once
#include <memory>
#include <string>

namespace klipsor {
class FileLock {
public:
    enum class Wait { no, yes };
    // Opens (creating it, readable by the user only) and locks `path`. Null when the file cannot be
    // opened, or with Wait::no when another holder has it; `error` then holds the reason.
    static std::unique_ptr<FileLock> take(std::string const& path, Wait wait, std::string* error = nullptr);
    ~FileLock();                      // unlocks and closes; the file stays
    FileLock(FileLock const&) = delete;
    FileLock& operator=(FileLock const&) = delete;

    struct Native;
private:
    explicit FileLock(std::unique_ptr<Native> native);
    std::unique_ptr<Native> native_;
};
} // namespace klipsor
