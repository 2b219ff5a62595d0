#include "os/file_attributes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/file_reader.hpp"

namespace klipsor {
namespace {
void note(std::string& problems, char const* what) {
    if (!problems.empty()) problems += "; ";
    problems += std::string(what) + ": " + last_os_error();
}
} // namespace

AttributesCopied copy_attributes(std::string const& from, std::string const& to) {
    AttributesCopied r;
    struct stat src {};
    if (::stat(from.c_str(), &src) != 0) {
        note(r.problems, "атрибуты оригинала");
        return r;
    }
    // The owner first: a change of owner may clear the set-id bits that the mode then restores.
    struct stat dst {};
    if (::stat(to.c_str(), &dst) == 0 && (dst.st_uid != src.st_uid || dst.st_gid != src.st_gid) &&
        ::chown(to.c_str(), src.st_uid, src.st_gid) != 0)
        note(r.problems, "владелец");
    mode_t const wanted = src.st_mode & 07777;
    if (::chmod(to.c_str(), wanted) != 0) note(r.problems, "права");
    // Whatever happened above, the new file may go in place only when it grants nobody more: its
    // bits are within the original's, and under another owner or group it opens to nobody else.
    if (::stat(to.c_str(), &dst) == 0) {
        bool const same_owner = dst.st_uid == src.st_uid && dst.st_gid == src.st_gid;
        r.private_enough = (dst.st_mode & 07777 & ~wanted) == 0 && (same_owner || (dst.st_mode & 077) == 0);
    }
    struct timespec const times[2] = {src.st_atim, src.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) note(r.problems, "дата изменения");
    return r;
}

bool clear_read_only(std::string const&) { return false; }
void restore_read_only(std::string const&) {}
} // namespace klipsor
