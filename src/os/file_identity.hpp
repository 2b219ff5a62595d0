// What makes a file the same file: its identity on the volume, its size and its modification
// time, taken without following a link; and whether a path names a link. The engine takes the
// identity of an original before it reads it and compares it again right before the original is
// replaced. Built from file_identity_posix.cpp or file_identity_win32.cpp.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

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
} // namespace klipsor
