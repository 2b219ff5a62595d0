/*
 * Carries out the POSIX side of the file operations with direct system calls and reports failures
 * through errno or a reason text. A rename across volumes is told apart from a real failure, so
 * the caller can copy instead. The private-folder functions complement each other:
 * create_private_dir leaves ec clear when the name is already taken, and private_dir_usable can
 * then judge what stands there.
 */
#include "os/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "os/error_text.hpp"

namespace klipsor {
namespace {
bool fsync_path(std::string const& path, int flags) {
    int const fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    // The result is kept until after close, so the descriptor is released whether or not the sync
    // worked.
    bool const ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}
} // namespace

Renamed rename_on_volume(std::string const& from, std::string const& to, std::string* error) {
    if (::rename(from.c_str(), to.c_str()) == 0) return Renamed::done;
    if (errno == EXDEV) return Renamed::other_volume;
    if (error) *error = last_os_error();
    return Renamed::failed;
}

bool held_open_elsewhere(std::string const&) { return false; }

std::optional<std::uint64_t> free_space_bytes(std::string const& dir) {
    struct statvfs st{};
    if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts blocks of f_frsize bytes open to unprivileged users; widening first makes
    // the product 64-bit: 1000 blocks of 4096 give 4096000.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::error_code remove_link_itself(std::string const& path) {
    if (::unlink(path.c_str()) == 0) return {};
    return std::error_code(errno, std::generic_category());
}

bool create_private_dir(std::string const& path, std::error_code& ec) {
    ec.clear();
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) ec = std::error_code(errno, std::generic_category());
    return false;
}

bool create_private_file(std::string const& path, std::error_code& ec) {
    ec.clear();
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    ::close(fd);
    return true;
}

bool private_dir_usable(std::string const& path, std::string* why) {
    auto refuse = [&](char const* reason) {
        if (why) *why = reason;
        return false;
    };
    struct stat st {};
    // lstat describes a link itself, so the next test can see it; stat would follow it.
    if (::lstat(path.c_str(), &st) != 0) return refuse("нет такой папки");
    if (S_ISLNK(st.st_mode)) return refuse("это символическая ссылка");
    if (!S_ISDIR(st.st_mode)) return refuse("это не папка");
    if (st.st_uid != ::geteuid()) return refuse("папка принадлежит другому пользователю");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse("в папку могут писать другие пользователи");
    // Mode 0755 passes the write test, still has 055 under the mask 077, and becomes 0700.
    if ((st.st_mode & 077) && ::chmod(path.c_str(), st.st_mode & 0700) != 0) return refuse("не удалось закрыть папку");
    return true;
}

bool flush_file(std::string const& path) { return fsync_path(path, O_RDONLY); }

bool flush_directory(std::string const& path) { return fsync_path(path.empty() ? "." : path, O_RDONLY | O_DIRECTORY); }
} // namespace klipsor
