// The diagnostic log: one UTF-8 text file, written only through logline.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace klipsor {
// Appends "[HH:MM:SS] msg" and the platform's line end to KL_LOG (open, append, close for every
// line). The message is always one line: its control characters, line breaks included, are shown
// escaped ("\n", "\x1b", "\x00"), so that no text it quotes can forge a line. Never fails; ""
// KL_LOG: no log.
void logline(std::string const& msg);
// The same with a second line (a trace) below it, without a time of its own, in the same append.
void logline(std::string const& msg, std::string const& second_line);

// Text a client sent (a path, a header, a body value) as a log line shows it: at most
// MAX_LOGGED_CHARS characters, a longer text cut there with "…" added, so that no request can
// write more than a few hundred bytes of log.
inline constexpr std::size_t MAX_LOGGED_CHARS = 300;
std::string log_clip(std::string_view text);
} // namespace klipsor
