// File operations the engine needs beyond std::filesystem: a content-only copy, a move that
// falls back to copying across volumes, flushing to stable storage, a free name beside a
// taken one and the removal of a tree. Every failure is reported with its description, never thrown.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace klipsor {
class ReadOnlyFile;
class NewFile;

struct FileResult {
    bool ok = false;
    std::string error;     // the failure's description
    std::string filename;  // the file the failure refers to, "" when none
    bool no_space = false; // a write failed because the drive is full
};

// Copies the bytes of `from` to `to` (created or truncated); no timestamps or attributes. A copy
// that fails part way leaves what it wrote; the caller removes it.
[[nodiscard]] FileResult copy_content(std::string const& from, std::string const& to);
// The same from a file already open (`from` names it in failures): into a new file `to`, or into
// `out`, already created, which stays open.
[[nodiscard]] FileResult copy_content(ReadOnlyFile& in, std::string const& from, std::string const& to);
[[nodiscard]] FileResult copy_content(ReadOnlyFile& in, std::string const& from, NewFile& out, std::string const& to);
// Renames `from` to `to` (replacing a file there); across volumes copies, flushes and deletes.
[[nodiscard]] FileResult move_file(std::string const& from, std::string const& to);
// Renames `from` to `to`, replacing a file there, within one volume only (file_ops_posix.cpp /
// file_ops_win32.cpp): `other_volume` when the two lie on different ones, so that the caller
// makes the copy itself and learns why it failed.
enum class Renamed { done, other_volume, failed };
Renamed rename_on_volume(std::string const& from, std::string const& to, std::string* error);
// True when another program holds the file open in a way that forbids renaming over it or
// deleting it (Windows: opened without FILE_SHARE_DELETE, as players do); always false on POSIX.
bool held_open_elsewhere(std::string const& path);
// The bytes this user may still write on the volume that holds the directory; nullopt when the
// system cannot say. (std::filesystem::space of the Windows build answers "unknown" without an
// error for some directories.)
std::optional<std::uint64_t> free_space_bytes(std::string const& dir);
// Forces a file's data, and on POSIX a directory's entries, to stable storage
// (file_ops_posix.cpp / file_ops_win32.cpp; a directory is a no-op on Windows).
[[nodiscard]] bool flush_file(std::string const& path);
bool flush_directory(std::string const& path);
// Makes the directory `path` readable, writable and searchable by the user only (mode 0700 on
// POSIX; on Windows it inherits its parent's access list). False when it was not made: `ec` is
// clear when something of that name is already there, else holds the failure.
bool create_private_dir(std::string const& path, std::error_code& ec);
// Creates an empty file readable and writable by the user only (mode 0600 on POSIX), never
// through a link and never over an existing file. False with `ec` set when it was not made.
bool create_private_file(std::string const& path, std::error_code& ec);
// Whether `path` may hold the user's private files: a real directory (not a link), owned by the
// user and writable by no one else; one that others may read is then closed to them. On Windows
// any directory (the per-user places are private already). False with `why` set otherwise.
bool private_dir_usable(std::string const& path, std::string* why = nullptr);
// `path` itself when nothing is there, else "name (2).ext", "name (3).ext", ... beside it, up to
// FREE_NAME_TRIES; "" with `error` set when none is free or a name cannot be tested.
inline constexpr int FREE_NAME_TRIES = 10000;
std::string free_name(std::string const& path, std::string* error = nullptr);
// Removes a directory tree; nothing there is no error. Retried for up to 2 s on Windows, where a
// file a child has just closed may still be held open for a moment.
// A link or junction in the tree goes as itself; what it names is never entered.
std::error_code remove_tree(std::string const& dir);
// Removes a link or junction itself, never what it names (file_ops_posix.cpp / _win32.cpp).
std::error_code remove_link_itself(std::string const& path);
} // namespace klipsor
