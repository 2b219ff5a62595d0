#include "desktop/startup.hpp"

#include <gtest/gtest.h>

#include "os/env.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "core/settings.hpp"
#include "process_tree.hpp"
#include "program_fixture.hpp"
#include "test_support.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace klipsor {
namespace {
// Runs a copy of the real program, with its own assets, in the test folder.
class Startup : public test::ProgramTest {};

size_t count_occurrences(std::string const& text, std::string const& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}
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

TEST_F(Startup, FailuresEndTheProcessWithNothingLoggedAndTellTheUser) {
    std::string const port_advice = ". Укажите в KL_PORT номер порта от 1 до 65535 или уберите эту переменную.\n";
    std::string const assets = join_path(path("bin"), "assets");
    struct Case { std::string name; std::string port; std::string page; std::string told; };
    std::vector<Case> const cases = {
        {"empty port", "", "", "KL_PORT не число: «»" + port_advice},
        {"letters", "abc", "", "KL_PORT не число: «abc»" + port_advice},
        {"out of range", "70000", "", "KL_PORT вне диапазона портов: 70000" + port_advice},
        {"negative", "-5", "", "KL_PORT вне диапазона портов: -5" + port_advice},
        {"page not UTF-8", "free", "<html>\xC0\xAF</html>",
         "страница не в кодировке UTF-8: " + join_path(assets, "klipsor_ui.html") + ". Распакуйте архив целиком.\n"},
        {"no assets folder", "free", "", "рядом с программой нет папки assets. Распакуйте архив целиком.\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = env(c.port == "free" ? std::to_string(free_port()) : c.port);
        if (!c.page.empty()) page(c.page);
        if (c.name == "no assets folder") std::filesystem::remove_all(to_native(assets));
        Captured const run = run_captured(Launch{{program}, e}, std::chrono::seconds(60));
        ASSERT_TRUE(run.ran) << run.error;
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_FALSE(std::filesystem::exists(to_native(log_path)));
        // Windows has no standard error to tell it on, and a run with no desktop shows no box.
        if (!IS_WINDOWS) EXPECT_EQ(run.err, "Клипсор не запустился: " + c.told);
    }
}

TEST_F(Startup, ADataDirectoryThatCannotBeMadeIsTold) {
    // Files where the data directory and its fallback would be made.
    auto e = env(std::to_string(free_port()));
#ifdef _WIN32
    test::write_file(path("a-file"), "not a folder");
    e["LOCALAPPDATA"] = path("a-file");
#else
    std::filesystem::create_directories(to_native(path("tmp")));
    test::write_file(join_path(path("tmp"), "klipsor-windows-dev"), "not a folder");
    test::write_file(join_path(path("tmp"), "klipsor-windows-dev-" + std::to_string(getuid())), "not a folder");
    e["TMPDIR"] = path("tmp");
#endif
    Captured const run = run_captured(Launch{{program}, e}, std::chrono::seconds(60));
    ASSERT_TRUE(run.ran) << run.error;
    EXPECT_EQ(run.exit_status, 1);
    if (!IS_WINDOWS) {
        EXPECT_TRUE(run.err.starts_with("Клипсор не запустился: не удалось создать папку данных ")) << run.err;
        EXPECT_TRUE(run.err.ends_with(". Проверьте, что эта папка доступна вам для записи, и запустите Клипсор снова.\n"))
            << run.err;
    }
}

TEST_F(Startup, APortAlreadyTakenEndsTheProcess) {
    int const port = free_port();
    auto first = start(env(std::to_string(port)));
    // The first instance is ended when the test ends; it is let finish its start-up (its last line
    // is the browser's), so that it is not ended while it starts its tool checks.
    ASSERT_TRUE(test::wait_until([&] { return log_has("по умолчанию"); }, std::chrono::seconds(60))) << log();
    Captured const second = run_captured(Launch{{program}, env(std::to_string(port))}, std::chrono::seconds(60));
    ASSERT_TRUE(second.ran) << second.error;
    EXPECT_EQ(second.exit_status, 1);
    if (!IS_WINDOWS) {
        EXPECT_TRUE(second.err.starts_with("Клипсор не запустился: не удалось открыть порт " + std::to_string(port) + " ("))
            << second.err;
        EXPECT_TRUE(second.err.ends_with(
            "). Порт занят другой программой: укажите в KL_PORT другой номер или уберите эту переменную.\n"))
            << second.err;
    }
}

TEST_F(Startup, WithoutKlPortOneInstanceServesTheDataDirectoryAndASecondStartShowsIt) {
    auto e = env("");
    e.erase("KL_PORT");
    auto serving_line = [&] { return count_occurrences(log(), "] сервер запущен на "); };
    auto first = start(e);
    ASSERT_TRUE(first);
    ASSERT_TRUE(test::wait_until([&] { return log_has("по умолчанию"); }, std::chrono::seconds(60))) << log();
    std::string const text = log();
    auto const at = text.find("] сервер запущен на ") + std::string("] сервер запущен на ").size();
    std::string const url = text.substr(at, text.find("  ", at) - at);

    std::string const before = log();
    auto second = start(e);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->wait(), 0);
    EXPECT_EQ(serving_line(), 1) << log();
    std::string const added = log().substr(before.size());
    EXPECT_EQ(count_occurrences(added, "\n"), 1) << added;  // one line, and nothing else
    EXPECT_NE(added.find("] Клипсор уже запущен на " + url + ". Окно открыто в браузере по умолчанию"), std::string::npos)
        << added;
    EXPECT_FALSE(first->has_exited());

    // With KL_PORT set a start is served as before, beside the instance.
    int const port = free_port();
    auto beside = start(env(std::to_string(port)));
    ASSERT_TRUE(test::wait_until([&] { return serving_line() == 2; }, std::chrono::seconds(60))) << log();
    EXPECT_NE(test::http_get(port, "/").find("200 OK"), std::string::npos);

    // An instance that was killed leaves its address behind; the next start serves again.
    ASSERT_TRUE(test::kill_process(first->pid(), 9));
    first->wait();
    auto next = start(e);
    ASSERT_TRUE(test::wait_until([&] { return serving_line() == 3; }, std::chrono::seconds(60))) << log();
    EXPECT_FALSE(next->has_exited());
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

namespace klipsor {
TEST(StartupFailureText, SaysWhatFailedAndWhatToDo) {
    EXPECT_EQ(startup_failure_text(StartupFailure("рядом с программой нет папки assets", "Распакуйте архив целиком.")),
              "Клипсор не запустился: рядом с программой нет папки assets. Распакуйте архив целиком.");
    EXPECT_EQ(startup_failure_text(std::runtime_error("не удалось создать папку данных C:\\x")),
              "Клипсор не запустился: не удалось создать папку данных C:\\x.");
}
} // namespace klipsor
