// The diagnostic log: one UTF-8 text file, written only through logline.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace klipsor {
// Appends "[HH:MM:SS] msg" and a line end to KL_LOG (open, append, close for every line).
// Platform line ends, also inside a message of several lines. Never fails; "" KL_LOG: no log.
void logline(std::string const& msg);

// Text a client sent (a path, a header, a body value) as a log line shows it: at most
// MAX_LOGGED_CHARS characters, a longer text cut there with "…" added, so that no request can
// write more than a few hundred bytes of log.
inline constexpr std::size_t MAX_LOGGED_CHARS = 300;
std::string log_clip(std::string_view text);
} // namespace klipsor
