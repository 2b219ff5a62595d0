/*
 * Checks the path helpers on fixed inputs: lexical normalising, the long Windows form, joining and
 * splitting, conversion between UTF-8 and UTF-16, and the checks for malformed text. Most tests
 * are tables of cases, and SCOPED_TRACE names the row that failed. Where the platforms differ,
 * PATH_SEP chooses the expected value, so one run covers only its own platform's half of those
 * expectations. The last test goes to the disk and checks that a converted name arrives there
 * intact.
 */
#include "os/paths.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace klipsor {
// On POSIX a backslash is an ordinary character of a name, so "C:\a\.\b\..\c" must come back
// untouched, while on Windows it is a separator and the same text shrinks to "C:\a\c". A ".." at
// the root is dropped, but in a relative path it stays once nothing is left to cancel: "a/../.."
// gives "..".
TEST(Paths, NormalisesLexically) {
    struct Case { std::string in; std::string posix; std::string windows; };
    std::vector<Case> const cases = {
        {"D:/Video//Trip/", "D:/Video/Trip", "D:\\Video\\Trip"},
        {"D:\\", "D:\\", "D:\\"},
        {"D:/", "D:", "D:\\"},
        {"C:\\a\\.\\b\\..\\c", "C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
        {"/home//user/./videos/../Видео/", "/home/user/Видео", "\\home\\user\\Видео"},
        {"/", "/", "\\"},
        {"//", "/", "\\\\"},
        {"a/../..", "..", ".."},
        {"/../x", "/x", "\\x"},
        {"\\\\server\\share\\dir\\", "\\\\server\\share\\dir\\", "\\\\server\\share\\dir"},
        {"it's a dir", "it's a dir", "it's a dir"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalise_path(c.in), PATH_SEP == '\\' ? c.windows : c.posix);
    }
}

// The current folder is passed in, not asked of the system, so the same expectations hold on every
// platform. For "..\..\x\.\y" under "C:\Users\Маша\Видео" the two ".." remove "Видео" and "Маша",
// which leaves "C:\Users\x\y" behind the prefix. A path that already has the prefix keeps even its
// "..".
TEST(Paths, TheLongFormOfEveryKindOfWindowsPath) {
    struct Case { char const* name; std::string in; std::string cwd; std::string out; };
    std::vector<Case> const cases = {
        {"drive", "C:\\Видео\\клип.mp4", "", "\\\\?\\C:\\Видео\\клип.mp4"},
        {"drive with slashes and doubled separators", "d:/Видео//a/", "", "\\\\?\\d:\\Видео\\a"},
        {"drive with . and ..", "C:\\a\\.\\b\\..\\..\\c\\..\\d", "", "\\\\?\\C:\\d"},
        {".. never above the drive", "C:\\..\\..\\x", "", "\\\\?\\C:\\x"},
        {"drive root", "C:\\", "", "\\\\?\\C:\\"},
        {"network share", "\\\\server\\share\\Видео\\клип.mp4", "", "\\\\?\\UNC\\server\\share\\Видео\\клип.mp4"},
        {".. never above the share", "\\\\server\\share\\a\\..\\..\\b", "", "\\\\?\\UNC\\server\\share\\b"},
        {"network share in slashes", "//server/share/a", "", "\\\\?\\UNC\\server\\share\\a"},
        {"relative", "a\\b.mp4", "C:\\Users\\Маша", "\\\\?\\C:\\Users\\Маша\\a\\b.mp4"},
        {"relative with ..", "..\\..\\x\\.\\y", "C:\\Users\\Маша\\Видео", "\\\\?\\C:\\Users\\x\\y"},
        {"relative on a share", "..\\b", "\\\\server\\share\\a", "\\\\?\\UNC\\server\\share\\b"},
        {"relative to a long current folder", "b", "\\\\?\\C:\\a", "\\\\?\\C:\\a\\b"},
        {"rooted on the current drive", "\\x\\y", "D:\\a\\b", "\\\\?\\D:\\x\\y"},
        {"rooted on the current share", "\\x", "\\\\server\\share\\a", "\\\\?\\UNC\\server\\share\\x"},
        {"already long", "\\\\?\\C:\\a\\..\\b", "", "\\\\?\\C:\\a\\..\\b"},
        {"already long on a share", "\\\\?\\UNC\\s\\h\\a", "", "\\\\?\\UNC\\s\\h\\a"},
        {"device", "\\\\.\\PhysicalDrive0", "", "\\\\.\\PhysicalDrive0"},
        {"drive-relative stays", "C:x\\y", "D:\\a", "C:x\\y"},
        {"relative without a current folder stays", "a\\b", "", "a\\b"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extended_length_path(c.in, c.cwd), c.out);
    }
    // Only a path near the limit takes the long form; the program's own calls see no change below it.
    std::string const short_path = "C:\\" + std::string(LONG_PATH_FROM - 4, 'a');
    // "C:\" is three characters, so this path has exactly LONG_PATH_FROM of them and the one above
    // has one fewer: the two pin both sides of the limit, which itself already counts as long.
    std::string const long_path = "C:\\" + std::string(LONG_PATH_FROM - 3, 'a');
    EXPECT_EQ(win32_path(short_path), widen(short_path));
    EXPECT_EQ(win32_path(long_path), widen("\\\\?\\" + long_path));
    // to_native gives the long form where the file functions are Windows'; lexical work keeps the path.
    EXPECT_EQ(to_utf8(to_native(long_path)), PATH_SEP == '\\' ? "\\\\?\\" + long_path : long_path);
    EXPECT_EQ(to_utf8(to_native(short_path)), short_path);
    // as_path never adds the prefix, even on Windows, unlike to_native.
    EXPECT_EQ(to_utf8(as_path(long_path)), long_path);
}

// A joined path gains no second separator, and a slash already there is kept as it is on Windows
// too. The folder of a file in the root keeps the root's separator, since "" stands for a path
// without a folder.
TEST(Paths, NameHelpers) {
    std::string const sep(1, PATH_SEP);
    EXPECT_EQ(join_path("a", "b"), "a" + sep + "b");
    EXPECT_EQ(join_path("a" + sep, "b"), "a" + sep + "b");
    EXPECT_EQ(join_path("a/", "b"), "a/b");
    EXPECT_EQ(base_name("x" + sep + "Клип.MOV"), "Клип.MOV");
    EXPECT_EQ(base_name("noslash"), "noslash");
    EXPECT_EQ(base_name("dir" + sep), "");
    EXPECT_EQ(dir_name("/srv/v/a.mp4"), "/srv/v");
    EXPECT_EQ(dir_name("/a.mp4"), "/");
    EXPECT_EQ(dir_name("a.mp4"), "");
    if (PATH_SEP == '\\') {
        EXPECT_EQ(dir_name("D:\\a.mp4"), "D:\\");
        EXPECT_EQ(dir_name("D:\\V\\sub/x.mp4"), "D:\\V\\sub");
    }
}

TEST(Paths, Utf16AndNativeConversionsRoundTrip) {
    for (std::string s : {std::string("plain"), std::string("Клипсор"), std::string("日本 \xF0\x9F\x8E\xAC x"), std::string()}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(narrow(widen(s)), s);
        EXPECT_EQ(to_utf8(to_native(s)), s);
    }
    // Holds also where wchar_t has 32 bits: widen gives UTF-16 units, not whole code points.
    EXPECT_EQ(widen("\xF0\x9F\x8E\xAC").size(), 2u);   // a surrogate pair
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_EQ(narrow(widen("a\xFF" "b")), "a\xEF\xBF\xBD" "b");  // invalid byte: U+FFFD
}

TEST(Paths, Utf8Validation) {
    EXPECT_TRUE(valid_utf8("Клипсор \xF0\x9F\x8E\xAC"));
    // These two bytes would decode to 0x2F, a slash that has a one-byte form.
    EXPECT_FALSE(valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(valid_utf8("ab\xE2\x82"));        // cut short
    // Here bad bytes vanish, whereas widen puts U+FFFD in their place.
    EXPECT_EQ(drop_invalid_utf8("a\xFFб\xC0"), "aб");
}

TEST(Paths, Utf16Validation) {
    struct Case { std::wstring text; bool valid; };
    // The last pair is the highest there is: 0x10000 + (0x3FF << 10) + 0x3FF = U+10FFFF.
    std::vector<Case> const cases = {
        {widen("Клип \xF0\x9F\x8E\xAC.mp4"), true}, {L"", true},
        {{L'a', wchar_t(0xD800)}, false},                   // a high surrogate at the end
        {{wchar_t(0xD800), L'b'}, false},                   // a high one followed by no low one
        {{wchar_t(0xDC00), wchar_t(0xD800)}, false},        // the pair in the wrong order
        {{wchar_t(0xDBFF), wchar_t(0xDFFF)}, true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(valid_utf16(cases[i].text), cases[i].valid);
    }
}

// On Windows "D:" alone means the current folder of that drive, so the separator is needed to name
// its root. Only a single letter with a colon and nothing after it is changed; "D:x", "DD:" and
// "1:" stay.
TEST(Paths, ABareDriveIsItsRootOnWindows) {
    std::string const root = PATH_SEP == '\\' ? "D:\\" : "D:";
    EXPECT_EQ(folder_path("D:"), root);
    for (std::string s : {"D:\\", "D:\\Видео", "D:x", "DD:", "1:", "/srv/v", ""}) EXPECT_EQ(folder_path(s), s);
}

class NativePaths : public test::TempDirTest {};

TEST_F(NativePaths, CyrillicNamesReachTheFileSystemUnchanged) {
    std::string const name = path("Видео «лето» 2024.txt");
    test::write_file(name, "x");
    bool found = false;
    // The name is read back from a listing: looking the file up through to_native again could
    // succeed even if the conversion had garbled the name the same way both times.
    for (auto const& e : std::filesystem::directory_iterator(to_native(dir)))
        if (to_utf8(e.path().filename()) == "Видео «лето» 2024.txt") found = true;
    EXPECT_TRUE(found);
}
} // namespace klipsor
