// Giving a new file the attributes of the file it is about to replace, so the replacement keeps
// what the user set: the dates, on POSIX the permission bits and (where allowed) the owner and
// group, on Windows the creation time and the read-only and hidden attributes.
// Built from file_attributes_posix.cpp or file_attributes_win32.cpp.
#pragma once
#include <cstdint>
#include <string>

namespace klipsor {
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
