#include "desktop/startup.hpp"

#include <gtest/gtest.h>

#include "core/env.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/settings.hpp"
#include "test_support.hpp"

namespace klipsor {
namespace {
// Runs a copy of the real program, with its own assets, in the test folder.
class Startup : public test::TempDirTest {
protected:
    std::string program;
    std::string log_path;
    void SetUp() override {
        TempDirTest::SetUp();
        std::string const bin = path("bin");
        std::filesystem::create_directories(to_native(join_path(bin, "assets")));
        program = join_path(bin, base_name(test::program_path()));
        std::filesystem::copy_file(to_native(test::program_path()), to_native(program));
        std::filesystem::copy_file(to_native(join_path(join_path(test::build_dir(), "assets"), "logo.png")),
                                   to_native(join_path(join_path(bin, "assets"), "logo.png")));
        page("<!DOCTYPE html>\r\n<title>Клипсор</title>\r\nстрока\rконец\n");
        log_path = path("server.log");
    }
    void page(std::string const& bytes) { test::write_file(join_path(join_path(path("bin"), "assets"), "klipsor_ui.html"), bytes); }
    std::string log() const { return test::read_file(log_path); }

    std::map<std::string, std::string> env(std::string const& port) const {
        std::map<std::string, std::string> e = {
            {"KL_LOG", log_path},
            {"KL_PORT", port},
            // No browser exists under these bases, and no desktop opener is found on PATH.
            {"ProgramFiles", path("none")}, {"ProgramFiles(x86)", path("none")},
            {"LOCALAPPDATA", path("appdata")}, {"TMPDIR", dir},
            // No display: these tests are about browser mode, also on a desktop with one.
            {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
        };
        if (!IS_WINDOWS) e["PATH"] = path("empty-path");
        // Absolute tool paths, since PATH no longer finds them.
        e["FFMPEG_BIN"] = env_get("KL_TEST_FFMPEG").value_or(IS_WINDOWS ? FFMPEG : "/usr/bin/ffmpeg");
        e["FFPROBE_BIN"] = env_get("KL_TEST_FFPROBE").value_or(IS_WINDOWS ? FFPROBE : "/usr/bin/ffprobe");
        return e;
    }
    std::unique_ptr<Process> start(std::map<std::string, std::string> const& e, std::vector<std::string> args = {}) {
        Launch l;
        l.argv = {program};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        l.env_set = e;
        return Process::start(l);
    }
    bool log_has(std::string const& text) const { return log().find(text) != std::string::npos; }
};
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
    ASSERT_TRUE(test::wait_until([&] { return log_has("сервер запущен"); }, std::chrono::seconds(60)));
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
