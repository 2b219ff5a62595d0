// Whether a program can be found where starting it would look: a path as it is, a bare name the
// way the process layer's start resolves it. Built from program_search_posix.cpp or
// program_search_win32.cpp.
#pragma once
#include <string>

namespace klipsor {
// True when `program` names a file that a start would run: on POSIX an executable regular file
// (a bare name in one of PATH's folders); on Windows an existing file, ".exe" appended when the
// name has no extension (a bare name in the program's folder, the current folder, the system
// folders and PATH). Asked again on every call.
bool program_found(std::string const& program);
} // namespace klipsor
