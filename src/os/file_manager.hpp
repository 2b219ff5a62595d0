// Showing a folder in the platform's file manager. Built from file_manager_posix.cpp or
// file_manager_win32.cpp.
#pragma once
#include <string>

namespace klipsor {
// Starts the file manager on `dir` and does not wait for it. False when it could not be started;
// `error` then holds the reason.
bool show_in_file_manager(std::string const& dir, std::string* error = nullptr);
} // namespace klipsor
