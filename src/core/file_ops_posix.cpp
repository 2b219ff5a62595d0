/*
 * POSIX renames, free space and flushing to disk, where files and directories share one fsync
 * helper.
 */
#include "core/file_ops.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/file_reader.hpp"

namespace klipsor {
namespace {
// A read-only descriptor is enough for fsync here.
bool fsync_path(std::string const& path, int flags) {
    int const fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    bool const ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}
} // namespace

Renamed rename_on_volume(std::string const& from, std::string const& to, std::string* error) {
    if (::rename(from.c_str(), to.c_str()) == 0) return Renamed::done;
    // Reported apart from failure so that the caller can copy instead.
    if (errno == EXDEV) return Renamed::other_volume;
    if (error) *error = last_os_error();
    return Renamed::failed;
}

std::optional<std::uint64_t> free_space_bytes(std::string const& dir) {
    struct statvfs st{};
    if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
    // f_bavail leaves out blocks reserved for root; the cast makes the product 64-bit.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

bool flush_file(std::string const& path) { return fsync_path(path, O_RDONLY); }

// An empty path means the current directory.
bool flush_directory(std::string const& path) { return fsync_path(path.empty() ? "." : path, O_RDONLY | O_DIRECTORY); }
} // namespace klipsor
