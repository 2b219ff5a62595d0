// Folders and files below a job folder, reached from the job folder itself without passing a
// link, junction or mount point. Another account that may write in a shared folder can put a
// link in place of any part of a path at any moment; so every step is taken on an open folder or
// file, and a name is never looked up again through a path that could lead elsewhere.
// POSIX: a chain of directory descriptors (openat/mkdirat with O_NOFOLLOW, the volume compared at
// every step). Windows: each part opened on its own handle, its reparse attribute and volume
// checked there, and held open without delete sharing, so no part can be renamed or replaced
// while the folder is in use. Built from tree_files_posix.cpp or tree_files_win32.cpp.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "os/file_io.hpp"
#include "os/file_metadata.hpp"
#include "os/file_ops.hpp"

namespace klipsor {
// A regular file as it is, taken without following a link.
struct EntryInfo {
    FileIdentity identity;
    std::uint64_t links = 1;  // the number of names (hard links) the file has
    bool own = true;          // owned by the running user (always true on Windows)
};

// Whether two identities of entries reached through TreeDir are one file: number, size and date.
// The volume is left out: an entry of a folder reached from the job folder lies on the job
// folder's volume (the walk refuses any other), while Wine may report another serial for one
// drive letter after a child process has started, or two for two letters of one file system.
inline bool same_in_folder(FileIdentity const& a, FileIdentity const& b) {
    return a.index == b.index && a.size_bytes == b.size_bytes && a.mtime_ns == b.mtime_ns;
}

class TreeDir {
public:
    // The folder `rel` (parts separated by the platform's separator; "" or "." for the job
    // folder itself) below the job folder `root`. The job folder is taken as the user named it;
    // below it every part must be a real folder on the job folder's volume. With `create`,
    // missing parts are made. Null with `error` naming the part that failed otherwise.
    static std::unique_ptr<TreeDir> open(std::string const& root, std::string const& rel, bool create, std::string* error);
    // "" when every part of `rel` that exists is a real folder on the job folder's volume (parts
    // that do not exist yet are fine); else what is wrong, naming the part.
    static std::string check(std::string const& root, std::string const& rel);
    ~TreeDir();
    TreeDir(TreeDir const&) = delete;
    TreeDir& operator=(TreeDir const&) = delete;

    std::string const& path() const { return path_; }  // root joined with rel, for messages
    std::string at(std::string const& name) const;     // path() joined with name, for messages

    // The regular file `name` itself; none when nothing is there, or a link, a folder, a pipe.
    std::optional<EntryInfo> entry(std::string const& name) const;
    // Whether anything at all (a dangling link too) has the name; none when it cannot be asked.
    std::optional<bool> taken(std::string const& name) const;
    // Opens the regular file `name` for reading, never through a link and never waiting (a
    // pipe or device is refused). With `attributes`, it may also be flushed and its attributes
    // set through it (on Windows it is then open for writing as well).
    std::unique_ptr<ReadOnlyFile> open_file(std::string const& name, bool attributes, std::string* error) const;
    // Creates `name` new, readable and writable by the user only: never over anything that is
    // there and never through a link (O_CREAT|O_EXCL|O_NOFOLLOW, CREATE_NEW).
    std::unique_ptr<NewFile> create_file(std::string const& name, WriteFailure* failure) const;
    // Moves the file at `from` (a path outside the tree, such as a work directory) in under
    // `name`, never over anything: other_volume when the two lie on different volumes.
    Renamed move_in(std::string const& from, std::string const& name, std::string* error) const;
    // Renames `name` to `to_name` in `to` (on the same volume), replacing a file there only
    // with `replace`.
    bool rename(std::string const& name, TreeDir const& to, std::string const& to_name, bool replace,
                std::string* error) const;
    // Gives the file `name` a second name `to_name` in `to`; false when the name is taken or the
    // volume has no hard links (`error` then says which).
    bool link(std::string const& name, TreeDir const& to, std::string const& to_name, std::string* error) const;
    bool remove(std::string const& name) const;
    bool flush() const;  // the folder's entries to stable storage (a no-op on Windows)
    // `name` itself when nothing has it here, else "name (2).ext", "name (3).ext", ... up to
    // FREE_NAME_TRIES; "" with `error` set when none is free or a name cannot be asked.
    std::string free_name(std::string const& name, std::string* error) const;

    struct Native;

private:
    TreeDir(std::unique_ptr<Native> native, std::string path);
    std::unique_ptr<Native> native_;
    std::string path_;
};

// Whether the name `name` fits in a folder of `dir`'s volume (the longest name of a part).
bool name_fits(std::string const& dir, std::string const& name);

// The identity of an open file (a descriptor or HANDLE of this layer), and its flush.
std::optional<EntryInfo> open_file_info(std::intptr_t handle);
[[nodiscard]] bool flush_open_file(std::intptr_t handle);
} // namespace klipsor
