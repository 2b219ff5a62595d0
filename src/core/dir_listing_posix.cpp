#include "core/dir_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace klipsor {
namespace {
struct Dir {
    DIR* d;
    ~Dir() {
        if (d) ::closedir(d);
    }
};

// The entry itself, not what a link names. STATX_ATTR_MOUNT_ROOT tells a mount point (a bind
// mount of the same file system included); a kernel that does not report it leaves the device
// comparison, which still catches another file system mounted here.
bool stat_entry(int dir_fd, char const* name, struct statx& out) {
    return ::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &out) == 0;
}

bool is_mount_root(struct statx const& entry, struct statx const& dir) {
    if (entry.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (entry.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return entry.stx_dev_major != dir.stx_dev_major || entry.stx_dev_minor != dir.stx_dev_minor;
}
} // namespace

DirListing list_directory(std::string const& dir) {
    DirListing out;
    int const fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return out;
    Dir d{::fdopendir(fd)};
    if (!d.d) {
        ::close(fd);
        return out;
    }
    struct statx self{};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &self) != 0) return out;
    out.ok = true;
    while (dirent const* e = ::readdir(d.d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        DirEntry entry{e->d_name};
        struct statx st{};
        if (stat_entry(fd, e->d_name, st)) {
            if (S_ISDIR(st.stx_mode)) {
                entry.is_dir = true;
                entry.walkable = !is_mount_root(st, self);
            } else if (S_ISLNK(st.stx_mode)) {
                struct stat target{};
                entry.is_dir = ::fstatat(fd, e->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
            }
        }
        out.entries.push_back(std::move(entry));
    }
    return out;
}
} // namespace klipsor
