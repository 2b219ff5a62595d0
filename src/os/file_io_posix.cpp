#include "os/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace klipsor {
namespace {
int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

int open_fd(std::string const& path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// All n bytes, or false with errno telling why; a regular file that takes nothing more is full.
bool write_fully(int fd, void const* data, std::size_t n) {
    auto const* p = static_cast<char const*>(data);
    while (n > 0) {
        ssize_t const w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// EDQUOT: the user's quota is used up, which for the user is the same as a full drive.
void fail(WriteFailure* failure) {
    int const code = errno;
    if (failure) *failure = {last_os_error(), code == ENOSPC || code == EDQUOT};
}
} // namespace

// Only a regular file is kept open. The open itself never waits and never takes a terminal
// (O_NONBLOCK, O_NOCTTY), so a named pipe or a device is opened and at once closed again: what
// decides is the type of the descriptor, which no entry swapped in meanwhile can change.
std::unique_ptr<ReadOnlyFile> ReadOnlyFile::open(std::string const& path, std::string* error) {
    auto const refuse = [&](std::string const& why) {
        if (error) *error = why;
        return nullptr;
    };
    int const fd = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return refuse(last_os_error());
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        bool const dir = S_ISDIR(st.st_mode);
        ::close(fd);
        return refuse(dir ? system_error_text(EISDIR) : NOT_A_FILE);
    }
    return std::unique_ptr<ReadOnlyFile>(new ReadOnlyFile(fd));
}

ReadOnlyFile::~ReadOnlyFile() { ::close(fd_of(handle_)); }

bool ReadOnlyFile::size(std::uint64_t& out) const {
    struct stat st{};
    if (::fstat(fd_of(handle_), &st) != 0) return false;
    out = static_cast<std::uint64_t>(st.st_size);
    return true;
}

long long ReadOnlyFile::read_at(std::uint64_t offset, void* buf, std::size_t n) {
    count_read();
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    ssize_t r;
    do {
        r = ::pread(fd_of(handle_), buf, n, static_cast<off_t>(offset));
    } while (r < 0 && errno == EINTR);
    return r;
}

std::unique_ptr<NewFile> NewFile::create(std::string const& path, WriteFailure* failure) {
    int const fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        fail(failure);
        return nullptr;
    }
    return std::unique_ptr<NewFile>(new NewFile(fd));
}

NewFile::~NewFile() {
    if (open_) ::close(fd_of(handle_));
}

bool NewFile::write_all(void const* data, std::size_t n, WriteFailure* failure) {
    if (write_fully(fd_of(handle_), data, n)) return true;
    fail(failure);
    return false;
}

bool NewFile::close(WriteFailure* failure) {
    open_ = false;
    if (::close(fd_of(handle_)) == 0) return true;
    fail(failure);
    return false;
}

// Never through a symbolic link: a link planted at the log's place cannot make us append to
// another file. A new log is readable by the user only.
bool append_to_file(std::string const& path, std::string const& bytes) {
    int const fd = open_fd(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool const written = write_fully(fd, bytes.data(), bytes.size());
    return ::close(fd) == 0 && written;
}
} // namespace klipsor
