/*
 * Converts text between UTF-8 and UTF-16, takes paths apart and rebuilds them, and cuts or cleans
 * UTF-8 text. The strict decoder decode_one underlies widen and the UTF-8 checks and repairs, so
 * they agree on what is invalid. Paths bound for Windows calls go through win32_path, which leaves
 * short ones alone and hands long ones to extended_length_path for an absolute form. The
 * splitting, joining and normalising functions work on the string alone and do not ask the file
 * system, so links are not resolved.
 */
#include "os/paths.hpp"

#include <algorithm>
#include <vector>

namespace klipsor {
namespace {
// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i, or returns -1 and
// advances i by one byte for an invalid sequence.
long decode_one(std::string_view s, size_t& i) {
    auto const b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) { ++i; return b0; }
    int len = 0;
    long cp = 0;
    long min = 0;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else { ++i; return -1; }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) { ++i; return -1; }
    for (int k = 1; k < len; ++k) {
        auto const b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) { ++i; return -1; }
        cp = (cp << 6) | (b & 0x3F);
    }
    // The smallest value allowed for the length rejects overlong forms: C0 AF decodes to 0x2F,
    // below 0x80. Surrogates and values past 0x10FFFF are no characters either. Stepping one byte
    // on failure lets a valid character right after the bad byte still be found.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return -1; }
    i += len;
    return cp;
}

void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// On POSIX a backslash is an ordinary character of a name, so it separates only where PATH_SEP is
// one.
bool is_sep(char c) { return c == '/' || (PATH_SEP == '\\' && c == '\\'); }
} // namespace

// Each invalid byte becomes U+FFFD, so the conversion cannot fail. Code points from 0x10000 become
// a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D and lower ten
// bits 0x200 give DE00.
std::wstring widen(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        long cp = decode_one(utf8, i);
        if (cp < 0) cp = 0xFFFD;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
    }
    return out;
}

std::string narrow(std::wstring_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i) {
        unsigned long cp = static_cast<unsigned long>(utf16[i]) & 0xFFFFu;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size()) {
            unsigned long lo = static_cast<unsigned long>(utf16[i + 1]) & 0xFFFFu;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            } else {
                // Only the lone high surrogate is replaced; i stays put, so the unit after it is
                // converted on its own next.
                cp = 0xFFFD;
            }
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
    return out;
}

std::filesystem::path as_path(std::string_view utf8) {
    // A char8_t string tells std::filesystem that the bytes are UTF-8; plain char would be read in
    // the system's code page on Windows.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::filesystem::path to_native(std::string_view utf8) {
#ifdef _WIN32
    if (widen(utf8).size() >= LONG_PATH_FROM) return std::filesystem::path(win32_path(utf8));
#endif
    return as_path(utf8);
}

namespace {
// Windows rules whatever the platform of the build, unlike is_sep, which follows PATH_SEP.
bool win_sep(char c) { return c == '\\' || c == '/'; }
bool drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// `root` (kept whole) followed by the segments of `rest` with "." dropped and ".." removing the
// segment before it, never the root; joined with backslashes.
std::string resolve_below(std::string root, std::string_view rest) {
    std::vector<std::string_view> parts;
    // The bound includes rest.size(), so an empty rest or a trailing separator yields one more
    // empty segment, which is dropped. The step to end + 1 then ends the loop.
    for (size_t pos = 0; pos <= rest.size();) {
        size_t end = pos;
        while (end < rest.size() && !win_sep(rest[end])) ++end;
        std::string_view const seg = rest.substr(pos, end - pos);
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        pos = end + 1;
    }
    for (auto const seg : parts) {
        root += '\\';
        root += seg;
    }
    return root;
}
} // namespace

std::string extended_length_path(std::string_view path, std::string_view current_dir) {
    auto const starts = [&](std::string_view p, char const* with) { return p.starts_with(with); };
    if (starts(path, "\\\\?\\") || starts(path, "\\\\.\\")) return std::string(path);
    bool const unc = path.size() >= 2 && win_sep(path[0]) && win_sep(path[1]);
    bool const drive = path.size() >= 2 && drive_letter(path[0]) && path[1] == ':';
    if (drive && (path.size() == 2 || !win_sep(path[2]))) return std::string(path);  // "C:x": that drive's own current folder
    if (unc) {
        // \\server\share is the root: ".." never climbs above the share.
        size_t pos = 2;
        std::string root = "\\\\?\\UNC";
        for (int part = 0; part < 2; ++part) {
            while (pos < path.size() && win_sep(path[pos])) ++pos;
            size_t end = pos;
            while (end < path.size() && !win_sep(path[end])) ++end;
            root += '\\';
            root += path.substr(pos, end - pos);
            pos = end;
        }
        return resolve_below(root, path.substr(pos));
    }
    if (drive) {
        std::string const root = "\\\\?\\" + std::string(1, path[0]) + ":";
        std::string const out = resolve_below(root, path.substr(2));
        // A bare drive needs its backslash to mean the root folder: "C:\a\.." resolves to "\\?\C:"
        // and leaves as "\\?\C:\".
        return out == root ? out + "\\" : out;
    }
    // Relative to the current folder, or rooted on its drive or share ("\\x"): resolved from the
    // current folder's ordinary absolute form.
    if (current_dir.empty()) return std::string(path);
    // The empty second argument stops the recursion: a current folder that is itself relative
    // comes back without a prefix and is refused below.
    std::string base = extended_length_path(current_dir, "");
    // The prefix is taken off again so that the joined path is resolved afresh:
    // "\\?\UNC\srv\share" loses 8 characters and regains two backslashes, giving "\\srv\share".
    if (base.starts_with("\\\\?\\UNC\\")) base = "\\\\" + base.substr(8);
    else if (base.starts_with("\\\\?\\")) base = base.substr(4);
    else return std::string(path);  // no absolute current folder to start from
    if (path.empty() || !win_sep(path[0])) return extended_length_path(base + "\\" + std::string(path), "");
    size_t root_end = 2;  // "C:"
    if (base.starts_with("\\\\")) {
        size_t const server_end = base.find('\\', 2);
        // The root of a share ends after its second name: in "\\srv\share\dir" that is position
        // 11, so "\x" becomes "\\srv\share\x". When no further backslash follows, find returns
        // npos and min falls back to the whole base.
        root_end = server_end == std::string::npos ? base.size() : std::min(base.find('\\', server_end + 1), base.size());
    }
    return extended_length_path(base.substr(0, root_end) + std::string(path), "");
}

std::wstring win32_path(std::string_view utf8) {
    std::wstring wide = widen(utf8);
    // The length is measured in UTF-16 units, as Windows counts it, not in UTF-8 bytes.
    if (wide.size() < LONG_PATH_FROM) return wide;
    std::error_code ec;
    std::filesystem::path const cwd = std::filesystem::current_path(ec);
    // When the current folder cannot be read, an empty one is passed, and a relative path then
    // stays as it was.
    return widen(extended_length_path(utf8, ec ? std::string() : to_utf8(cwd)));
}

std::string to_utf8(std::filesystem::path const& p) {
    std::u8string const s = p.u8string();
    return std::string(s.begin(), s.end());
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    // An empty dir adds no separator, since that would turn a relative name into a rooted one.
    if (!out.empty() && !is_sep(out.back())) out += PATH_SEP;
    out += name;
    return out;
}

std::string base_name(std::string_view path) {
    // A path ending in a separator has an empty base name.
    size_t i = path.size();
    while (i > 0 && !is_sep(path[i - 1])) --i;
    return std::string(path.substr(i));
}

std::string dir_name(std::string_view path) {
    size_t i = path.size();
    while (i > 0 && !is_sep(path[i - 1])) --i;
    if (i == 0) return "";
    size_t end = i - 1;                       // the separator before the name
    // With "a/b//c", end is 4 and keep moves back to 3, giving "a/b".
    size_t keep = end;
    while (keep > 0 && is_sep(path[keep - 1])) --keep;  // doubled separators
    if (keep == 0) return std::string(1, path[0]);       // "/x" -> "/"
    if (PATH_SEP == '\\' && keep == 2 && path[1] == ':') return std::string(path.substr(0, 3)); // "D:\x"
    return std::string(path.substr(0, keep));
}

std::string normalise_path(std::string_view path) {
    std::string s(path);
    if (PATH_SEP == '\\')
        for (char& c : s)
            if (c == '/') c = '\\';
    std::string prefix;  // a root that ".." never removes: "/", "D:\", "D:", "\\"
    size_t pos = 0;
    if (PATH_SEP == '\\' && s.size() >= 2 && s[1] == ':') {
        prefix = s.substr(0, 2);
        pos = 2;
    }
    if (PATH_SEP == '\\' && pos == 0 && s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
        prefix = "\\\\";  // network path \\server\share: its two leading separators stay
        pos = 2;
        while (pos < s.size() && s[pos] == '\\') ++pos;
    } else if (pos < s.size() && is_sep(s[pos])) {
        prefix += PATH_SEP;
        while (pos < s.size() && is_sep(s[pos])) ++pos;
    }
    // "D:" without a separator is relative to that drive's current folder, so it does not count as
    // rooted and a leading ".." must survive.
    bool const rooted = !prefix.empty() && is_sep(prefix.back());
    std::vector<std::string> parts;
    while (pos < s.size()) {
        size_t next = pos;
        while (next < s.size() && !is_sep(s[next])) ++next;
        std::string seg = s.substr(pos, next - pos);
        if (seg == "..") {
            // In a relative path a ".." with nothing to remove is kept: "a/../../b" becomes
            // "../b", while "/../b" becomes "/b".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(seg);
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        pos = next;
        while (pos < s.size() && is_sep(s[pos])) ++pos;
    }
    std::string out = prefix;
    for (size_t i = 0; i < parts.size(); ++i) {
        // No separator goes before the first part: a rooted prefix ends in its own, and adding one
        // after "D:" would change the meaning.
        if (i) out += PATH_SEP;
        out += parts[i];
    }
    if (out.empty()) return ".";
    return out;
}

// "D:" alone names the drive's current folder; the added backslash makes it the root.
std::string folder_path(std::string_view folder) {
    auto const letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (PATH_SEP == '\\' && folder.size() == 2 && letter(folder[0]) && folder[1] == ':') return std::string(folder) + '\\';
    return std::string(folder);
}

std::string trim_space(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    auto const first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return "";
    return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

// Counts code points, not bytes, and never cuts inside one: for n = 1, a two-byte letter is taken
// whole. Combining marks count separately.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return std::string(text.substr(0, i));
}

std::string first_line(std::string_view text, std::size_t n) {
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t const end = text.find_first_of("\r\n", from);
        // Trimming comes before the count, so indentation uses up none of the n characters; the
        // empty piece between \r and \n is skipped like a blank line.
        std::string const line = trim_space(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
        if (!line.empty()) return first_chars(line, n);
        if (end == std::string_view::npos) break;
        from = end + 1;
    }
    return "";
}

// Bytes of multi-byte UTF-8 characters lie outside A to Z and stay intact, whatever the locale.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();)
        if (decode_one(text, i) < 0) return false;
    return true;
}

bool valid_utf16(std::wstring_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned long const u = static_cast<unsigned long>(text[i]) & 0xFFFFu;
        if (u < 0xD800 || u > 0xDFFF) continue;
        // A low surrogate coming first, or a high one at the end, has no partner.
        if (u > 0xDBFF || i + 1 == text.size()) return false;
        unsigned long const lo = static_cast<unsigned long>(text[i + 1]) & 0xFFFFu;
        if (lo < 0xDC00 || lo > 0xDFFF) return false;
        ++i;
    }
    return true;
}

std::string drop_invalid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t const start = i;
        if (decode_one(text, i) >= 0) out.append(text.substr(start, i - start));
    }
    return out;
}
std::string replace_invalid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t const start = i;
        // Valid sequences are copied byte for byte, and each refused byte gets its own mark: a
        // cut-off E2 82 yields two.
        if (decode_one(text, i) >= 0) out.append(text.substr(start, i - start));
        else out += "\xEF\xBF\xBD";
    }
    return out;
}
} // namespace klipsor
