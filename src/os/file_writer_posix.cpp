#include "os/file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "os/file_reader.hpp"

namespace klipsor {
namespace {
// EDQUOT: the user's quota is used up, which for the user is the same as a full drive.
void fail(WriteFailure* failure) {
    int const code = errno;
    if (failure) *failure = {last_os_error(), code == ENOSPC || code == EDQUOT};
}
} // namespace

std::unique_ptr<NewFile> NewFile::create(std::string const& path, WriteFailure* failure) {
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        fail(failure);
        return nullptr;
    }
    return std::unique_ptr<NewFile>(new NewFile(fd));
}

NewFile::~NewFile() {
    if (open_) ::close(static_cast<int>(handle_));
}

bool NewFile::write_all(void const* data, std::size_t n, WriteFailure* failure) {
    auto const* p = static_cast<char const*>(data);
    while (n > 0) {
        ssize_t const w = ::write(static_cast<int>(handle_), p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;  // a regular file that takes nothing more is full
            fail(failure);
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool NewFile::close(WriteFailure* failure) {
    open_ = false;
    if (::close(static_cast<int>(handle_)) == 0) return true;
    fail(failure);
    return false;
}

// Never through a symbolic link: a link planted at the log's place cannot make us append to
// another file. A new log is readable by the user only.
bool append_to_file(std::string const& path, std::string const& bytes) {
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t const n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return ::close(fd) == 0 && done == bytes.size();
}
} // namespace klipsor
