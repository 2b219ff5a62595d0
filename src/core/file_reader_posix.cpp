/*
 * Read-only file access by offset over a POSIX descriptor, which the object owns from open until
 * its destructor.
 */
#include "core/file_reader.hpp"


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace klipsor {
std::unique_ptr<ReadOnlyFile> ReadOnlyFile::open(std::string const& path, std::string* error) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = last_os_error();
        return nullptr;
    }
    struct stat st{};
    // Opening a directory read-only succeeds on POSIX, so it is turned away here rather than at
    // the first read.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        if (error) *error = std::strerror(EISDIR);
        return nullptr;
    }
    return std::unique_ptr<ReadOnlyFile>(new ReadOnlyFile(fd));
}

ReadOnlyFile::~ReadOnlyFile() { ::close(static_cast<int>(handle_)); }

bool ReadOnlyFile::size(std::uint64_t& out) const {
    struct stat st{};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return false;
    out = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// Returns the bytes read, possibly fewer than n, 0 at the end, or -1 with errno left for
// last_os_error.
long long ReadOnlyFile::read_at(std::uint64_t offset, void* buf, std::size_t n) {
    count_read();
    // Such an offset would turn negative as off_t; it counts as end of file.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    ssize_t r;
    do {
        r = ::pread(static_cast<int>(handle_), buf, n, static_cast<off_t>(offset));
    } while (r < 0 && errno == EINTR);
    return r;
}

std::string last_os_error() { return std::strerror(errno); }
} // namespace klipsor
