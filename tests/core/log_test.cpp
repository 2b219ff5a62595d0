#include "core/log.hpp"

#include "os/local_time.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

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
    void TearDown() override {
        KL_LOG = saved;
        TempDirTest::TearDown();
    }
};
} // namespace

TEST_F(Log, LinesCarryTheTimeAndPlatformLineEndsAndAreAppended) {
    test::write_file(KL_LOG, "earlier line\n");
    logline("сервер запущен");
    logline("first\nsecond\r\nthird");
    std::string const text = test::read_file(KL_LOG);
    std::string const nl = TEXT_LINE_END;
    std::regex const want("earlier line\n\\[\\d\\d:\\d\\d:\\d\\d\\] сервер запущен" + nl +
                          "\\[\\d\\d:\\d\\d:\\d\\d\\] first" + nl + "second" + nl + "third" + nl);
    EXPECT_TRUE(std::regex_match(text, want)) << text;
    // The time is local wall-clock time in 24-hour form.
    std::string const hms = local_time_hms();
    ASSERT_EQ(hms.size(), 8u);
    EXPECT_LE(std::stoi(hms.substr(0, 2)), 23);
}

TEST_F(Log, EmptySettingOrMissingDirectoryWritesNothingAndNeverFails) {
    KL_LOG = "";
    logline("lost");
    KL_LOG = path("missing/dir/server.log");
    logline("lost too");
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
    std::regex const line("\\[\\d\\d:\\d\\d:\\d\\d\\] поток \\d строка x{200}" + std::string(TEXT_LINE_END));
    size_t count = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) ++count;
    EXPECT_EQ(count, 400u);
}
} // namespace klipsor
