// The diagnostic log: one UTF-8 text file, written only through logline.
#pragma once
#include <string>

namespace klipsor {
// Appends "[HH:MM:SS] msg" and a line end to KL_LOG (open, append, close for every line).
// Platform line ends, also inside a message of several lines. Never fails; "" KL_LOG: no log.
void logline(std::string const& msg);

// The platform parts (log_posix.cpp / log_win32.cpp): the local wall-clock time as "HH:MM:SS",
// and one append of `bytes` to a file (opened, written, closed; false on any failure).
std::string local_time_hms();
bool append_to_file(std::string const& path, std::string const& bytes);
} // namespace klipsor
