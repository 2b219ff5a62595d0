// The local wall-clock time, as the log's lines show it. Built from local_time_posix.cpp or
// local_time_win32.cpp.
#pragma once
#include <string>

namespace klipsor {
// "HH:MM:SS".
std::string local_time_hms();
} // namespace klipsor
