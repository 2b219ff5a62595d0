#include "core/file_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace klipsor {
namespace {
bool fsync_path(std::string const& path, int flags) {
    int const fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    bool const ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}
} // namespace

bool flush_file(std::string const& path) { return fsync_path(path, O_RDONLY); }

bool flush_directory(std::string const& path) { return fsync_path(path.empty() ? "." : path, O_RDONLY | O_DIRECTORY); }
} // namespace klipsor
