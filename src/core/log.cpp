#include "core/log.hpp"

#include <mutex>

#include "os/file_io.hpp"
#include "os/local_time.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"

namespace klipsor {
namespace {
constexpr char const* LINE_END = TEXT_LINE_END;

// A leaf lock held only for one append: Windows file appends from several threads can land on
// the same offset and overwrite each other (seen under Wine even with FILE_APPEND_DATA). No other
// lock is ever taken while it is held, so it cannot take part in a deadlock.
std::mutex APPEND_LOCK;

// Appends `text` to `out` as one line of the log: every control character (C0, DEL, C1) and
// the two Unicode line separators are written as an escape ("\n", "\x1b", "\u2028"), so no
// text of a client or a file name can end its line, start a line of its own or reach the terminal
// of whoever reads the log. `text` is valid UTF-8.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const b = static_cast<unsigned char>(text[i]);
        auto const next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        auto const third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        if (b == '\n') out += "\\n";
        else if (b == '\r') out += "\\r";
        else if (b == '\t') out += "\\t";
        else if (b < 0x20 || b == 0x7F) (out += "\\x") += {HEX[b >> 4], HEX[b & 15]};
        else if (b == 0xC2 && next >= 0x80 && next <= 0x9F) {   // U+0080 to U+009F
            (out += "\\u00") += {HEX[next >> 4], HEX[next & 15]};
            ++i;
        } else if (b == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {   // U+2028, U+2029
            out += third == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else out += static_cast<char>(b);
    }
}

// "[HH:MM:SS] " and the message, then each further line, each on a line of its own.
std::string log_lines(std::string const& msg, std::string const* further) {
    std::string line(1, '[');
    line += local_time_hms();
    line += "] ";
    append_escaped(line, drop_invalid_utf8(msg));
    line += LINE_END;
    if (further) {
        append_escaped(line, drop_invalid_utf8(*further));
        line += LINE_END;
    }
    return line;
}

void append_line(std::string const& msg, std::string const* further) {
    try {
        if (KL_LOG.empty()) return;
        std::string const line = log_lines(msg, further);
        // One open, one write of the whole line, one close: lines of different threads never mix.
        std::scoped_lock lock(APPEND_LOCK);
        append_to_file(KL_LOG, line);
    } catch (...) {
        // The log never fails towards its caller; the line is lost.
    }
}
} // namespace

std::string log_clip(std::string_view text) {
    // Characters are counted by their first bytes, so a cut never splits a UTF-8 sequence.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (++chars <= MAX_LOGGED_CHARS) continue;
        std::string cut(text.substr(0, i));
        cut += "…";
        return cut;
    }
    return std::string(text);
}

void logline(std::string const& msg) { append_line(msg, nullptr); }

void logline(std::string const& msg, std::string const& second_line) { append_line(msg, &second_line); }
} // namespace klipsor
