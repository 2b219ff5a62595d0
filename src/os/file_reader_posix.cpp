#include "os/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace klipsor {
// Only a regular file is kept open. The open itself never waits and never takes a terminal
// (O_NONBLOCK, O_NOCTTY), so a named pipe or a device is opened and at once closed again: what
// decides is the type of the descriptor, which no entry swapped in meanwhile can change.
std::unique_ptr<ReadOnlyFile> ReadOnlyFile::open(std::string const& path, std::string* error) {
    auto const refuse = [&](std::string const& why) {
        if (error) *error = why;
        return nullptr;
    };
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return refuse(last_os_error());
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        bool const dir = S_ISDIR(st.st_mode);
        ::close(fd);
        return refuse(dir ? system_error_text(EISDIR) : NOT_A_FILE);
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

long long ReadOnlyFile::read_at(std::uint64_t offset, void* buf, std::size_t n) {
    count_read();
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    ssize_t r;
    do {
        r = ::pread(static_cast<int>(handle_), buf, n, static_cast<off_t>(offset));
    } while (r < 0 && errno == EINTR);
    return r;
}

} // namespace klipsor
