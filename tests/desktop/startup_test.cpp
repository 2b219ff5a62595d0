#include "desktop/startup.hpp"

#include <gtest/gtest.h>

#include "os/env.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "core/settings.hpp"
#include "program_fixture.hpp"
#include "test_support.hpp"

namespace klipsor {
namespace {
// Runs a copy of the real program, with its own assets, in the test folder.
class Startup : public test::ProgramTest {};
} // namespace

TEST_F(Startup, ServesThePageWithLfLineEndsAndLogsStartAndToolLines) {
    int const port = free_port();
    auto child = start(env(std::to_string(port)), {"--self-test", "--other"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(test::wait_until([&] { return log_has("по умолчанию"); }, std::chrono::seconds(60))) << log();
    std::string const response = test::http_get(port, "/");
    EXPECT_EQ(test::http_body(response), "<!DOCTYPE html>\n<title>Клипсор</title>\nстрока\nконец\n");

    std::string const text = log();
    std::string const url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto const e = env(std::to_string(port));
    auto const start_at = text.find("] сервер запущен на " + url + "  ffmpeg=" + e.at("FFMPEG_BIN") + "  ffprobe=" + e.at("FFPROBE_BIN"));
    auto const probe_at = text.find("] самотест " + e.at("FFPROBE_BIN") + " -> rc=0  ffprobe version");
    auto const mpeg_at = text.find("] самотест " + e.at("FFMPEG_BIN") + " -> rc=0  ffmpeg version");
    auto const shell_at = text.find(" не загрузился — открываю запасной браузерный режим");
    ASSERT_NE(start_at, std::string::npos) << text;
    ASSERT_NE(probe_at, std::string::npos) << text;
    ASSERT_NE(mpeg_at, std::string::npos) << text;
    ASSERT_NE(shell_at, std::string::npos) << text;
    EXPECT_LT(start_at, probe_at);
    EXPECT_LT(probe_at, mpeg_at);
    EXPECT_LT(mpeg_at, shell_at);
    EXPECT_FALSE(child->has_exited());  // browser mode lives until the quit command
}

TEST_F(Startup, MissingToolsAreLoggedAndStartUpCompletes) {
    int const port = free_port();
    auto e = env(std::to_string(port));
    e["FFMPEG_BIN"] = path("no-ffmpeg");
    e["FFPROBE_BIN"] = path("no-ffprobe");
    auto child = start(e);
    ASSERT_TRUE(child);
    ASSERT_TRUE(test::wait_until([&] { return log_has("по умолчанию"); }, std::chrono::seconds(60))) << log();
    std::string const text = log();
    auto const probe_at = text.find("] самотест " + path("no-ffprobe") + " -> ИСКЛЮЧЕНИЕ: ");
    auto const mpeg_at = text.find("] самотест " + path("no-ffmpeg") + " -> ИСКЛЮЧЕНИЕ: ");
    ASSERT_NE(probe_at, std::string::npos) << text;
    ASSERT_NE(mpeg_at, std::string::npos) << text;
    EXPECT_LT(probe_at, mpeg_at);
    EXPECT_NE(test::http_get(port, "/").find("200 OK"), std::string::npos);
}

TEST_F(Startup, FailuresEndTheProcessWithNothingLogged) {
    struct Case { std::string name; std::string port; bool bad_page; };
    std::vector<Case> const cases = {
        {"empty port", "", false},
        {"letters", "abc", false},
        {"out of range", "70000", false},
        {"negative", "-5", false},
        {"page not UTF-8", "", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = env(c.port);
        if (c.bad_page) {
            page("<html>\xC0\xAF</html>");
            e["KL_PORT"] = std::to_string(free_port());
        }
        auto child = start(e);
        ASSERT_TRUE(child);
        EXPECT_NE(child->wait(), 0);
        EXPECT_FALSE(std::filesystem::exists(to_native(log_path)));
    }
}

TEST_F(Startup, APortAlreadyTakenEndsTheProcess) {
    int const port = free_port();
    auto first = start(env(std::to_string(port)));
    // The first instance is ended when the test ends; it is let finish its start-up (its last line
    // is the browser's), so that it is not ended while it starts its tool checks.
    ASSERT_TRUE(test::wait_until([&] { return log_has("по умолчанию"); }, std::chrono::seconds(60))) << log();
    auto second = start(env(std::to_string(port)));
    ASSERT_TRUE(second);
    EXPECT_NE(second->wait(), 0);
}

TEST_F(Startup, QuitAnswersThenEndsTheProcessWithStatusZero) {
    for (std::string const method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        log_path = path(method + ".log");
        int const port = free_port();
        auto child = start(env(std::to_string(port)));
        ASSERT_TRUE(child);
        ASSERT_TRUE(test::wait_until([&] { return log_has("по умолчанию"); }, std::chrono::seconds(60))) << log();
        std::string const raw = test::http_exchange(port, method + " /quit HTTP/1.0\r\nHost: 127.0.0.1:" +
                                                              std::to_string(port) + "\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(test::http_body(raw), "{\"ok\": true}");
        EXPECT_EQ(child->wait(), 0);
    }
}

TEST(StartupSwitch, FirstSelfTestArgumentWins) {
    struct Case { std::vector<std::string> args; std::optional<std::string> want; };
    std::vector<Case> const cases = {
        {{}, std::nullopt},
        {{"--self-test"}, std::nullopt},
        {{"--self-test=r.json"}, "r.json"},
        {{"x", "--self-test=a=b.json", "--self-test=second.json"}, "a=b.json"},
        {{"--self-test="}, ""},
        {{"--SELF-TEST=x"}, std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(self_test_switch(c.args), c.want);
}

TEST(StartupPage, MissingPageFileFailsStartUp) {
    EXPECT_THROW(read_page("/no/such/dir/klipsor_ui.html"), std::runtime_error);
}
} // namespace klipsor
