/*
 * Reaches folders and files below a root folder by going from one open directory descriptor to the
 * next. walk() does this for both open(), which hands the last descriptor to a Native that closes
 * it, and check(), which closes it at once and keeps only the error text. The entry methods then
 * pass the kernel that descriptor and a bare name, so the stored path serves messages and not
 * lookups. Results of stat calls go through info_of(), which lets an identity taken by name be
 * compared with one taken from an open file.
 */
#include "os/tree_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "os/paths.hpp"

namespace klipsor {
struct TreeDir::Native {
    int fd = -1;
    dev_t volume = 0;
    ~Native() {
        if (fd >= 0) ::close(fd);
    }
};

namespace {
// Empty parts and "." are dropped, so "a//b/./c" gives a, b, c, and "" gives no parts at all,
// which leaves walk() at the root. ".." is kept for walk() to refuse.
std::vector<std::string> parts_of(std::string const& rel) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t const end = std::min(rel.find('/', start), rel.size());
        std::string const part = rel.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

EntryInfo info_of(struct stat const& st) {
    EntryInfo e;
    e.identity.volume = static_cast<std::uint64_t>(st.st_dev);
    e.identity.index = static_cast<std::uint64_t>(st.st_ino);
    e.identity.size_bytes = static_cast<std::uint64_t>(st.st_size);
    // The seconds are widened to 64 bits before the multiplication: 1700000000 s and 5 ns become
    // 1700000000000000005.
    e.identity.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    e.links = static_cast<std::uint64_t>(st.st_nlink);
    e.own = st.st_uid == ::geteuid();
    return e;
}

// Walks from `root` through `parts`; `fd` ends as the last folder reached. `missing_ok` stops
// quietly at the first part that does not exist (`fd` then stays -1 with no error).
struct Walk {
    int fd = -1;
    dev_t volume = 0;
    std::string path;
    std::string error;
};
Walk walk(std::string const& root, std::string const& rel, bool create, bool missing_ok) {
    Walk w;
    w.path = root;
    // The root alone is opened without O_NOFOLLOW, so it may itself be a link; its device then
    // becomes the one that each later part must match.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        w.error = std::string(std::strerror(errno)) + ": " + root;
        if (fd >= 0) ::close(fd);
        return w;
    }
    w.volume = st.st_dev;
    for (auto const& part : parts_of(rel)) {
        // The path grows before the part is tested, so that an error names the very part that
        // failed.
        w.path = join_path(w.path, part);
        // ".." is a real folder, which O_NOFOLLOW would let through; "a/../.." would then climb
        // above the root.
        if (part == "..") {
            w.error = "недопустимая часть пути: " + w.path;
            break;
        }
        // EEXIST is accepted whatever holds the name, because the openat below decides whether it
        // is a folder. Folders already made stay when a later part fails.
        if (create && ::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
            w.error = std::string(std::strerror(errno)) + ": " + w.path;
            break;
        }
        // O_NOFOLLOW refuses a link as the last part (ELOOP), O_DIRECTORY anything but a folder
        // (ENOTDIR) before it is opened, so a pipe is never opened either.
        int const next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (next < 0) {
            // errno is saved first, since close() and the building of strings may change it.
            int const code = errno;
            // This exit closes the folder itself: with an empty error, the code after the loop
            // would take the walk for complete.
            if (code == ENOENT && missing_ok) {
                ::close(fd);
                return w;
            }
            w.error = code == ELOOP || code == ENOTDIR ? "ссылка или не папка: " + w.path
                                                       : std::string(std::strerror(code)) + ": " + w.path;
            break;
        }
        ::close(fd);
        fd = next;
        // `fd` is already the new folder here, so the shared close below the loop releases it; its
        // parent was closed just before.
        if (::fstat(fd, &st) != 0 || st.st_dev != w.volume) {
            w.error = "другой том (точка монтирования): " + w.path;
            break;
        }
    }
    // Each break above leaves one open descriptor and an error text, and both end here.
    if (!w.error.empty()) {
        ::close(fd);
        return w;
    }
    w.fd = fd;
    return w;
}

// renameat2 with RENAME_NOREPLACE, or on a file system without it a hard link and the removal
// of the old name, which also never replaces anything.
int rename_noreplace(int from_dir, char const* from, int to_dir, char const* to) {
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    // Only these two codes mean that the flag or the call is not supported. Others, such as EEXIST
    // or EXDEV, are real answers and go to the caller in errno.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::linkat(from_dir, from, to_dir, to, 0) != 0) return -1;
    // Until this removal the file has both names, so its contents can be reached throughout.
    return ::unlinkat(from_dir, from, 0);
}
} // namespace

TreeDir::TreeDir(std::unique_ptr<Native> native, std::string path) : native_(std::move(native)), path_(std::move(path)) {}
TreeDir::~TreeDir() = default;

std::unique_ptr<TreeDir> TreeDir::open(std::string const& root, std::string const& rel, bool create, std::string* error) {
    // With missing_ok false, an absent part is an error too, so an fd of -1 comes with a text to
    // report.
    Walk w = walk(root, rel, create, false);
    if (w.fd < 0) {
        if (error) *error = w.error;
        return nullptr;
    }
    auto native = std::make_unique<Native>();
    native->fd = w.fd;
    native->volume = w.volume;
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<TreeDir>(new TreeDir(std::move(native), w.path));
}

std::string TreeDir::check(std::string const& root, std::string const& rel) {
    Walk const w = walk(root, rel, false, true);
    if (w.fd >= 0) ::close(w.fd);
    return w.error;
}

std::optional<EntryInfo> TreeDir::entry(std::string const& name) const {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW describes a link itself, which then fails S_ISREG even when it points to
    // a regular file.
    if (::fstatat(native_->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return info_of(st);
}

std::optional<bool> TreeDir::taken(std::string const& name) const {
    struct stat st {};
    if (::fstatat(native_->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    // Only ENOENT proves the name free. Any other failure, such as EACCES, gives no answer, and
    // free_name() then stops instead of offering the name.
    if (errno == ENOENT) return false;
    return std::nullopt;
}

// The flag is ignored because fsync and changes of attributes work on a descriptor opened for
// reading.
std::unique_ptr<ReadOnlyFile> TreeDir::open_file(std::string const& name, bool, std::string* error) const {
    auto const refuse = [&](std::string const& why) {
        if (error) *error = why + ": " + at(name);
        return nullptr;
    };
    // The type is asked before the open, so that a device is never opened; the open is checked
    // to have reached that very entry.
    struct stat before {};
    if (::fstatat(native_->fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return refuse(std::strerror(errno));
    if (!S_ISREG(before.st_mode)) return refuse(S_ISLNK(before.st_mode) ? "символическая ссылка" : NOT_A_FILE);
    // The entry may change after the first stat: O_NOFOLLOW refuses a link put there, and
    // O_NONBLOCK keeps the open of a pipe from waiting for a writer.
    int const fd = ::openat(native_->fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return refuse(std::strerror(errno));
    struct stat st {};
    // Equal inode and device numbers show that the name still led to the entry examined before the
    // open.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != before.st_ino || st.st_dev != before.st_dev) {
        ::close(fd);
        return refuse(NOT_A_FILE);
    }
    return ReadOnlyFile::adopt(fd);
}

std::unique_ptr<NewFile> TreeDir::create_file(std::string const& name, WriteFailure* failure) const {
    int const fd = ::openat(native_->fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int const code = errno;
        if (failure) *failure = {std::string(std::strerror(code)) + ": " + at(name), code == ENOSPC || code == EDQUOT};
        return nullptr;
    }
    return NewFile::adopt(fd);
}

Renamed TreeDir::move_in(std::string const& from, std::string const& name, std::string* error) const {
    // AT_FDCWD makes a relative `from` start at the current folder, while `name` starts at this
    // one.
    if (rename_noreplace(AT_FDCWD, from.c_str(), native_->fd, name.c_str()) == 0) return Renamed::done;
    if (errno == EXDEV) return Renamed::other_volume;
    if (error) *error = std::string(std::strerror(errno)) + ": " + at(name);
    return Renamed::failed;
}

bool TreeDir::rename(std::string const& name, TreeDir const& to, std::string const& to_name, bool replace,
                     std::string* error) const {
    // renameat replaces an existing file in one step, so the target name never goes missing in
    // between.
    int const r = replace ? ::renameat(native_->fd, name.c_str(), to.native_->fd, to_name.c_str())
                          : rename_noreplace(native_->fd, name.c_str(), to.native_->fd, to_name.c_str());
    if (r == 0) return true;
    if (error) *error = std::string(std::strerror(errno)) + ": " + to.at(to_name);
    return false;
}

bool TreeDir::link(std::string const& name, TreeDir const& to, std::string const& to_name, std::string* error) const {
    if (::linkat(native_->fd, name.c_str(), to.native_->fd, to_name.c_str(), 0) == 0) return true;
    if (error) *error = std::string(std::strerror(errno)) + ": " + to.at(to_name);
    return false;
}

bool TreeDir::remove(std::string const& name) const { return ::unlinkat(native_->fd, name.c_str(), 0) == 0; }

bool TreeDir::flush() const { return ::fsync(native_->fd) == 0; }

bool name_fits(std::string const& dir, std::string const& name) {
    long const max = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    // The limit counts bytes: 128 Cyrillic letters in UTF-8 take 256 and do not fit in 255.
    // pathconf gives -1 on failure or when there is no limit, and 255 is used then.
    return name.size() <= static_cast<size_t>(max > 0 ? max : 255);
}

std::optional<EntryInfo> open_file_info(std::intptr_t handle) {
    struct stat st {};
    if (::fstat(static_cast<int>(handle), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return info_of(st);
}

bool flush_open_file(std::intptr_t handle) { return ::fsync(static_cast<int>(handle)) == 0; }
} // namespace klipsor
