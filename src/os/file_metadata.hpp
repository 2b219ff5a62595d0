// What the system records about a file beside its content. Its identity: what makes a file the
// same file (its identity on the volume, its size and its modification time, taken without
// following a link), and whether a path names a link; the engine takes the identity of an
// original before it reads it and compares it again right before the original is replaced. Its
// attributes: given to the new file that is about to replace it, so the replacement keeps what
// the user set (the dates, on POSIX the permission bits and, where allowed, the owner and group,
// on Windows the creation time and the read-only and hidden attributes).
// Built from file_metadata.cpp with file_metadata_posix.cpp or file_metadata_win32.cpp.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace klipsor {
struct FileIdentity {
    std::uint64_t volume = 0;     // POSIX: device number; Windows: volume serial number
    std::uint64_t index = 0;      // POSIX: inode number; Windows: file index
    std::uint64_t size_bytes = 0;
    std::int64_t mtime_ns = 0;    // modification time, nanoseconds of the platform's own epoch
    bool operator==(FileIdentity const&) const = default;
};

// The identity of the file at `path` itself (a link is not followed); none when nothing can be
// asked there or the entry is not a regular file.
std::optional<FileIdentity> file_identity(std::filesystem::path const& path);
// True when `path` itself is a symbolic link, or on Windows any reparse point (junctions and
// the like); false when it is none or cannot be asked.
bool is_link(std::filesystem::path const& path);
// True when the file at `path` is still exactly the file `expected` describes.
bool same_file(std::filesystem::path const& path, FileIdentity const& expected);

struct AttributesCopied {
    bool private_enough = false;  // `to` is no more accessible than `from`; false: do not put it in place
    std::string problems;         // what could not be given, "" when everything was
};

// Copies the attributes of `from` onto `to`; `to`'s content is not touched.
AttributesCopied copy_attributes(std::string const& from, std::string const& to);
// The same between two open files (descriptors or HANDLEs of this layer): `to` must have been
// opened so that its attributes can be set through it.
AttributesCopied copy_open_attributes(std::intptr_t from, std::intptr_t to);

// Windows refuses to rename a file over a read-only one and to delete a read-only file (which a
// move to another volume does). Clears the read-only attribute of `path`; true when it was set.
// Always false on POSIX, where a file's own permission bits do not bind a rename.
bool clear_read_only(std::string const& path);
// Sets the read-only attribute of `path` again (nothing on POSIX).
void restore_read_only(std::string const& path);
} // namespace klipsor
