// Paths as UTF-8 text, and the one place where they turn into native paths and UTF-16.
// Also the lexical path normalisation and the small name helpers the rest of the system shares.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace klipsor {
#ifdef _WIN32
inline constexpr char PATH_SEP = '\\';
inline constexpr char const* TEXT_LINE_END = "\r\n";  // line end of the platform's text files
#else
inline constexpr char PATH_SEP = '/';
inline constexpr char const* TEXT_LINE_END = "\n";
#endif

// UTF-8 <-> UTF-16 (code units in wchar_t). Invalid UTF-8 turns into U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// UTF-8 text <-> std::filesystem::path, correct on both platforms whatever the code page. On
// Windows a path near or over the 260-character limit comes out in its long form (win32_path).
std::filesystem::path to_native(std::string_view utf8);
std::string to_utf8(std::filesystem::path const& p);
// The same path without the long form, for lexical work only (relative paths, components).
std::filesystem::path as_path(std::string_view utf8);

// The form of a path that Windows file functions take beyond the 260-character limit, by the
// rules of Windows on every platform: absolute ("\\?\C:\..." or "\\?\UNC\server\share\..."),
// backslashes only, "." and ".." resolved, since the system leaves such a path as it is. A
// relative path is taken from `current_dir` first. Already long, device ("\\.\") and
// drive-relative ("C:x") paths come back unchanged.
std::string extended_length_path(std::string_view path, std::string_view current_dir);
// What every Windows file call of the platform layer is given: the UTF-16 path, in its long form
// from LONG_PATH_FROM UTF-16 units on (CreateDirectoryW's limit, 260 less room for an 8.3 name).
inline constexpr std::size_t LONG_PATH_FROM = 248;
std::wstring win32_path(std::string_view utf8);

// Joins with the platform separator; no separator is added when `dir` already ends with one.
std::string join_path(std::string_view dir, std::string_view name);
// The last component (after the last separator; both separators count on Windows).
std::string base_name(std::string_view path);
// Everything before the last separator ("" when there is none; the root itself for "/x" or "D:\x").
std::string dir_name(std::string_view path);

// Lexical normalisation: on Windows "/" becomes "\"; repeated separators become one; "." segments
// are dropped and ".." removes the segment before it; a trailing separator is dropped except the
// one of a root ("/", "D:\"). A leading "\\" of a Windows network path is kept. No disk access.
std::string normalise_path(std::string_view path);
// A chosen folder as a path to act on: on Windows a bare drive "D:" is that drive's root "D:\"
// (the file system would read "D:" as the drive's current directory); anything else unchanged.
std::string folder_path(std::string_view folder);

// The text without surrounding white space (space, tab, CR, LF, VT, FF).
std::string trim_space(std::string_view text);
// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);
// The first line of the text that is not blank, trimmed and cut to `n` characters; "" when none is.
std::string first_line(std::string_view text, std::size_t n);
// ASCII letters in lower case; every other byte unchanged.
std::string ascii_lower(std::string text);

// True when the text is valid UTF-8 (overlong forms and surrogates are invalid).
bool valid_utf8(std::string_view text);
// The text with invalid UTF-8 sequences dropped.
std::string drop_invalid_utf8(std::string_view text);
// True when the UTF-16 code units hold no unpaired surrogate, so that UTF-8 can say the same.
bool valid_utf16(std::wstring_view text);
// The text with each byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);
} // namespace klipsor
