#include "os/file_metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/error_text.hpp"

namespace klipsor {
namespace {
// The entry itself: a link is not followed.
bool entry_status(std::filesystem::path const& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// Opened for its metadata: never waiting for a pipe, never taking a terminal.
int open_for_attributes(std::string const& path) { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }

void note(std::string& problems, char const* what) {
    if (!problems.empty()) problems += "; ";
    problems += std::string(what) + ": " + last_os_error();
}
} // namespace

std::optional<FileIdentity> file_identity(std::filesystem::path const& path) {
    struct stat st {};
    if (!entry_status(path, st) || !S_ISREG(st.st_mode)) return std::nullopt;
    FileIdentity id;
    id.volume = static_cast<std::uint64_t>(st.st_dev);
    id.index = static_cast<std::uint64_t>(st.st_ino);
    id.size_bytes = static_cast<std::uint64_t>(st.st_size);
    id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

bool is_link(std::filesystem::path const& path) {
    struct stat st {};
    return entry_status(path, st) && S_ISLNK(st.st_mode);
}

AttributesCopied copy_attributes(std::string const& from, std::string const& to) {
    AttributesCopied r;
    int const src = open_for_attributes(from);
    if (src < 0) {
        note(r.problems, "атрибуты оригинала");
        return r;
    }
    int const dst = open_for_attributes(to);
    if (dst < 0) note(r.problems, "новый файл");
    else r = copy_open_attributes(src, dst);
    if (dst >= 0) ::close(dst);
    ::close(src);
    return r;
}

AttributesCopied copy_open_attributes(std::intptr_t from, std::intptr_t to) {
    AttributesCopied r;
    int const from_fd = static_cast<int>(from), to_fd = static_cast<int>(to);
    struct stat src {};
    if (::fstat(from_fd, &src) != 0) {
        note(r.problems, "атрибуты оригинала");
        return r;
    }
    // The owner first: a change of owner may clear the set-id bits that the mode then restores.
    struct stat dst {};
    if (::fstat(to_fd, &dst) == 0 && (dst.st_uid != src.st_uid || dst.st_gid != src.st_gid) &&
        ::fchown(to_fd, src.st_uid, src.st_gid) != 0)
        note(r.problems, "владелец");
    mode_t const wanted = src.st_mode & 07777;
    if (::fchmod(to_fd, wanted) != 0) note(r.problems, "права");
    // Whatever happened above, the new file may go in place only when it grants nobody more: its
    // bits are within the original's, and under another owner or group it opens to nobody else.
    if (::fstat(to_fd, &dst) == 0) {
        bool const same_owner = dst.st_uid == src.st_uid && dst.st_gid == src.st_gid;
        r.private_enough = (dst.st_mode & 07777 & ~wanted) == 0 && (same_owner || (dst.st_mode & 077) == 0);
    }
    struct timespec const times[2] = {src.st_atim, src.st_mtim};
    if (::futimens(to_fd, times) != 0) note(r.problems, "дата изменения");
    return r;
}

bool clear_read_only(std::string const&) { return false; }
void restore_read_only(std::string const&) {}
} // namespace klipsor
