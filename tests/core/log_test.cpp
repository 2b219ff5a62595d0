/*
 * Checks the log by writing through logline and reading the file back. The fixture points the
 * global KL_LOG at a file in a temporary directory, so every test starts with its own log and the
 * former setting returns afterwards. The tests cover the line format, the escaping of quoted text,
 * unusable settings and writes from several threads.
 */
#include "core/log.hpp"

#include "os/local_time.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "os/paths.hpp"
#include "core/settings.hpp"
#include "test_support.hpp"

namespace klipsor {
namespace {
class Log : public test::TempDirTest {
protected:
    std::string saved;
    void SetUp() override {
        TempDirTest::SetUp();
        saved = KL_LOG;
        KL_LOG = path("server.log");
    }
    // KL_LOG is a global, so it is put back before the base class ends the test's directory.
    void TearDown() override {
        KL_LOG = saved;
        TempDirTest::TearDown();
    }
};
} // namespace

TEST_F(Log, LinesCarryTheTimeAndPlatformLineEndsAndAreAppended) {
    // The existing line must survive as the first one, which shows that logline appends and does
    // not truncate.
    test::write_file(KL_LOG, "earlier line\n");
    logline("сервер запущен");
    logline("ошибка кодирования", "шаг: копия; файл: a.mp4");
    std::string const text = test::read_file(KL_LOG);
    std::string const nl = TEXT_LINE_END;
    std::regex const want("earlier line\n\\[\\d\\d:\\d\\d:\\d\\d\\] сервер запущен" + nl +
                          "\\[\\d\\d:\\d\\d:\\d\\d\\] ошибка кодирования" + nl + "шаг: копия; файл: a.mp4" + nl);
    // regex_match has to cover the whole text, so a surplus line or a wrong line end fails too.
    EXPECT_TRUE(std::regex_match(text, want)) << text;
    // The time is local wall-clock time in 24-hour form.
    std::string const hms = local_time_hms();
    ASSERT_EQ(hms.size(), 8u);
    EXPECT_LE(std::stoi(hms.substr(0, 2)), 23);
}

TEST_F(Log, QuotedTextCannotForgeALineOrReachTheTerminal) {
    // A folder or file name, or a body value, that holds a line break and a valid-looking line
    // after it; or a terminal sequence that would rewrite what a reader of the log sees.
    struct Case {
        char const* name;
        std::string text;
        std::string shown;
    };
    // Printable ASCII only, so it is expected back unchanged after whatever escape precedes it.
    std::string const forged = "[09:00:00] POST /start dir=/home mode=overwrite";
    std::vector<Case> const cases = {
        {"line feed", "\n" + forged, "\\n" + forged},
        {"carriage return", "\r" + forged, "\\r" + forged},
        {"CR LF", "\r\n" + forged, "\\r\\n" + forged},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"escape sequence", "\x1b[2K\x1b[1A" + forged, "\\x1b[2K\\x1b[1A" + forged},
        {"title sequence", "\x1b]0;x\x07", "\\x1b]0;x\\x07"},
        {"tab, vertical tab, form feed, DEL", "\t\v\f\x7f", "\\t\\x0b\\x0c\\x7f"},
        {"next line (C1)", "\u0085" + forged, "\\u0085" + forged},
        {"control sequence introducer (C1)", "\u009b2J", "\\u009b2J"},
        {"line and paragraph separators", "\u2028\u2029", "\\u2028\\u2029"},
        {"ordinary text stays", "Видео\\клип №1 «x».mp4", "Видео\\клип №1 «x».mp4"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so the file holds just the two lines written next.
        test::write_file(KL_LOG, "");
        // The text goes into both arguments, since the message and the detail below it must each
        // be escaped.
        logline("файл '" + c.text + "'", "трасса: '" + c.text + "'");
        std::string const text = test::read_file(KL_LOG);
        std::string const nl = TEXT_LINE_END;
        std::string const first = text.substr(0, text.find(nl));
        // The stamp "[HH:MM:SS]" takes 10 characters, so the rest begins with the space after it.
        EXPECT_EQ(first.substr(10), " файл '" + c.shown + "'");
        EXPECT_EQ(text.substr(first.size() + nl.size()), "трасса: '" + c.shown + "'" + nl);
        // No byte below 0x20 but the line ends: the two lines are the only ones.
        std::string without_ends = text;
        // Whole line ends are removed first; a stray CR or LF left over then fails the byte check
        // below.
        for (auto p = without_ends.find(nl); p != std::string::npos; p = without_ends.find(nl)) without_ends.erase(p, nl.size());
        for (unsigned char b : without_ends) EXPECT_TRUE(b >= 0x20 && b != 0x7F) << int(b);
    }
}

TEST_F(Log, EmptySettingOrMissingDirectoryWritesNothingAndNeverFails) {
    KL_LOG = "";
    logline("lost");
    KL_LOG = path("missing/dir/server.log");
    logline("lost too");
    // The log's directory must not be created on demand, and the empty setting must leave no file
    // in the temporary directory either.
    EXPECT_FALSE(std::filesystem::exists(to_native(path("missing"))));
    EXPECT_TRUE(std::filesystem::is_empty(to_native(dir)));
}

TEST_F(Log, ConcurrentLinesNeverInterleave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) logline("поток " + std::to_string(t) + " строка " + std::string(200, 'x'));
        });
    for (auto& th : threads) th.join();
    std::string const text = test::read_file(KL_LOG);
    // Matches one complete line: the thread number is a single digit, 0 to 7, and all 200 x must
    // follow unbroken.
    std::regex const line("\\[\\d\\d:\\d\\d:\\d\\d\\] поток \\d строка x{200}" + std::string(TEXT_LINE_END));
    size_t count = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) ++count;
    // 8 threads write 50 lines each, 400 in all. The search skips over torn text, so a line broken
    // up by another shows as a lower count.
    EXPECT_EQ(count, 400u);
}
} // namespace klipsor
