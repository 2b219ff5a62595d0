/*
 * Asks lstat about the path itself, so a link is seen as a link and gets no identity.
 */
#include "os/file_identity.hpp"

#include <sys/stat.h>

namespace klipsor {
std::optional<FileIdentity> file_identity(std::filesystem::path const& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    FileIdentity id;
    id.volume = static_cast<std::uint64_t>(st.st_dev);
    id.index = static_cast<std::uint64_t>(st.st_ino);
    id.size_bytes = static_cast<std::uint64_t>(st.st_size);
    // The seconds are widened to 64 bits before the multiplication; 2 s and 5 ns give 2000000005.
    id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

bool is_link(std::filesystem::path const& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
} // namespace klipsor
