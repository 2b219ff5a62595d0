#include "core/log.hpp"

#include <mutex>

#include "os/file_writer.hpp"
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

// Every line break of the message (LF, CR LF or a lone CR) becomes the platform's line end.
std::string with_line_ends(std::string const& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += LINE_END;
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (text[i] == '\n') {
            out += LINE_END;
        } else {
            out += text[i];
        }
    }
    return out;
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

void logline(std::string const& msg) {
    try {
        if (KL_LOG.empty()) return;
        std::string const line = "[" + local_time_hms() + "] " + with_line_ends(drop_invalid_utf8(msg)) + LINE_END;
        // One open, one write of the whole line, one close: lines of different threads never mix.
        std::scoped_lock lock(APPEND_LOCK);
        append_to_file(KL_LOG, line);
    } catch (...) {
        // The log never fails towards its caller; the line is lost.
    }
}
} // namespace klipsor
