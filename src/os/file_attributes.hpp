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
} // namespace klipsor
