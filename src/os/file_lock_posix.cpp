/*
 * Opens the file, takes the flock on that descriptor and only then builds the FileLock, so each
 * one built here owns a locked descriptor.
 */
#include "os/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace klipsor {
struct FileLock::Native {
    int fd = -1;
};

FileLock::FileLock(std::unique_ptr<Native> native) : native_(std::move(native)) {}

// Closing the last descriptor of this open file also drops the flock, so no separate unlock is
// needed.
FileLock::~FileLock() { ::close(native_->fd); }

std::unique_ptr<FileLock> FileLock::take(std::string const& path, Wait wait, std::string* error) {
    // Close-on-exec, so no child keeps the lock alive after we are gone; a link is never followed.
    int fd;
    do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (error) *error = std::generic_category().message(errno);
        return nullptr;
    }
    int rc;
    // With Wait::no a lock held elsewhere fails at once with EWOULDBLOCK, which ends the loop;
    // only EINTR repeats the call.
    do rc = ::flock(fd, LOCK_EX | (wait == Wait::no ? LOCK_NB : 0));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Read errno before close, which may overwrite it.
        if (error) *error = std::generic_category().message(errno);
        ::close(fd);
        return nullptr;
    }
    auto native = std::make_unique<Native>();
    native->fd = fd;
    return std::unique_ptr<FileLock>(new FileLock(std::move(native)));
}
} // namespace klipsor
