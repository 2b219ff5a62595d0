#include "os/dir_listing.hpp"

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

// What the walk needs of one entry, asked of the entry itself, not of what a link names.
struct Kind {
    bool dir = false;
    bool link = false;
    bool mount_root = false;
};

// STATX_ATTR_MOUNT_ROOT tells a mount point, a bind mount of the same file system included.
// Where statx or that attribute is not to be had (an old kernel, a sandbox that refuses the
// call), a device other than the listed directory's still tells another file system mounted here.
Kind kind_of(int dir_fd, char const* name, dev_t dir_dev) {
    Kind k;
    struct statx sx{};
    if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) == 0) {
        k = {S_ISDIR(sx.stx_mode), S_ISLNK(sx.stx_mode), false};
        if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
            k.mount_root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
            return k;
        }
    }
    struct stat st{};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return k;
    k.dir = S_ISDIR(st.st_mode);
    k.link = S_ISLNK(st.st_mode);
    k.mount_root = k.dir && st.st_dev != dir_dev;
    return k;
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
    struct stat self{};
    if (::fstat(fd, &self) != 0) return out;
    out.ok = true;
    while (dirent const* e = ::readdir(d.d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        DirEntry entry{e->d_name};
        // The listing's own type answers for most entries; only directories (a mount point?),
        // links and entries of unknown type are asked about.
        if (e->d_type != DT_DIR && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) {
            entry.not_a_file = e->d_type != DT_REG;
            out.entries.push_back(std::move(entry));
            continue;
        }
        Kind const k = kind_of(fd, e->d_name, self.st_dev);
        if (k.dir) {
            entry.is_dir = true;
            entry.walkable = !k.mount_root;
        } else if (k.link) {
            struct stat target{};
            entry.is_dir = ::fstatat(fd, e->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
        }
        out.entries.push_back(std::move(entry));
    }
    return out;
}
} // namespace klipsor
