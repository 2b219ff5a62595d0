#include "server/routes_job.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/job_state.hpp"
#include "core/json_writer.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"
#include "../media/mp4_fixtures.hpp"
#include "server_fixture.hpp"

namespace klipsor {
namespace {
using namespace std::chrono_literals;
std::string const OK = "{\"ok\": true}";
std::string const NO_FOLDER = "{\"error\": \"\\u041f\\u0430\\u043f\\u043a\\u0430 \\u043d\\u0435 "
                              "\\u043d\\u0430\\u0439\\u0434\\u0435\\u043d\\u0430\"}";
std::string const RUNNING = "{\"error\": \"\\u0423\\u0436\\u0435 \\u0432\\u044b\\u043f\\u043e\\u043b\\u043d\\u044f"
                            "\\u0435\\u0442\\u0441\\u044f\"}";

class JobRoutes : public test::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        reset();
        std::filesystem::create_directories(to_native(path("пусто")));
    }
    void TearDown() override {
        ASSERT_TRUE(test::wait_until([] { return !state().running && live_workers() == 0; }, 30s));
        reset();
        ServerTest::TearDown();
    }
    static void reset() {
        std::scoped_lock lock(LOCK);
        STATE = JobState();
    }
    static JobState state() {
        std::scoped_lock lock(LOCK);
        return STATE;
    }
    std::string empty_dir() const { return json_string(path("пусто")); }
};
} // namespace

TEST(StartOptions, ConversionsDefaultsAndTruthValues) {
    using nlohmann::ordered_json;
    auto const defaults = read_start_options(ordered_json::object());
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->mode, "trash");
    EXPECT_EQ(defaults->preset, "medium");
    EXPECT_EQ(defaults->bitrate, 15);
    EXPECT_EQ(defaults->threshold, 18.0);
    EXPECT_FALSE(defaults->dryrun);
    EXPECT_FALSE(defaults->bit10);

    struct Case { std::string body; bool ok; int bitrate; double threshold; bool dryrun; };
    std::vector<Case> const cases = {
        {R"({"bitrate": 15.9})", true, 15, 18, false},
        {R"({"bitrate": "12"})", true, 12, 18, false},
        {R"({"bitrate": "12.5"})", false, 0, 0, false},   // a text must hold a whole number
        {R"({"bitrate": null})", false, 0, 0, false},
        {R"({"threshold": "20"})", true, 15, 20, false},
        {R"({"threshold": "much"})", false, 0, 0, false},
        {R"({"dryrun": "false"})", true, 15, 18, true},   // a non-empty text is true
        {R"({"dryrun": 0})", true, 15, 18, false},
        {R"({"dryrun": []})", true, 15, 18, false},
        {R"({"dryrun": {"a": 1}})", true, 15, 18, true},
        {R"({"dryrun": ""})", true, 15, 18, false},
        {R"({"mode": 5})", false, 0, 0, false},            // never a silent overwrite
        {R"({"preset": ["fast"]})", false, 0, 0, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto const o = read_start_options(ordered_json::parse(c.body));
        ASSERT_EQ(o.has_value(), c.ok);
        if (!o) continue;
        EXPECT_EQ(o->bitrate, c.bitrate);
        EXPECT_EQ(o->threshold, c.threshold);
        EXPECT_EQ(o->dryrun, c.dryrun);
    }
}

// A file name that is no UTF-8 shows as U+FFFD in every JSON text, while the file keeps its name.
TEST_F(JobRoutes, NamesThatAreNoUtf8AreShownWithReplacementCharacters) {
    if (IS_WINDOWS) GTEST_SKIP() << "Windows file names are UTF-16 and always convert";
    std::string const folder = path("имена");
    std::string const name = "клип\xff\xfe.mp4";
    std::filesystem::create_directories(to_native(folder));
    test::write_file(join_path(folder, name), "no movie here");
    ASSERT_EQ(test::http_body(post("/start", "{\"dir\": " + json_string(folder) + ", \"dryrun\": true}")), OK);
    ASSERT_TRUE(test::wait_until([] { return state().finished; }, 30s));
    std::string const progress = test::http_body(get("/progress"));
    EXPECT_TRUE(valid_utf8(progress)) << progress;
    EXPECT_NE(progress.find("клип\xEF\xBF\xBD\xEF\xBF\xBD.mp4"), std::string::npos) << progress;
    // The stream ends after the finished state; the request behind it then closes the connection.
    std::string const host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::string const events = test::http_exchange(port, "GET /events HTTP/1.1\r\n" + host + "GET /x HTTP/1.1\r\n" + host);
    EXPECT_TRUE(valid_utf8(events));
    EXPECT_NE(events.find("data: {"), std::string::npos);
    EXPECT_EQ(test::read_file(join_path(folder, name)), "no movie here");
}

TEST_F(JobRoutes, StartAnswersAndRefusals) {
    EXPECT_EQ(test::http_body(post("/start", "{}")), NO_FOLDER);
    EXPECT_EQ(test::http_body(post("/start", "{\"dir\": " + json_string(path("нет")) + "}")), NO_FOLDER);
    // A name with a NUL in it names no folder: the system calls would see only its part before
    // the NUL, an existing folder here, while the job would walk the whole text.
    EXPECT_EQ(test::http_body(post("/start", "{\"dir\": " + json_string(dir + std::string(1, '\0') + "нет") + "}")), NO_FOLDER);
    EXPECT_FALSE(state().running);
    std::string const ok = post("/start", "{\"dir\": " + empty_dir() + ", \"dryrun\": true}");
    EXPECT_EQ(test::http_body(ok), OK);
    EXPECT_NE(ok.find("Content-Length: 12\r\n"), std::string::npos);
    ASSERT_TRUE(test::wait_until([] { return state().finished; }, 30s));
    EXPECT_TRUE(state().dryrun);
    EXPECT_NE(log().find("worker старт: 0 файлов, mode=trash br=15 th=18.0 dry=True"), std::string::npos) << log();

    // While a job runs: the folder test comes first, then the running test; nothing changes.
    {
        std::scoped_lock lock(LOCK);
        STATE.running = true;
        STATE.phase = "сжатие";
    }
    std::string const busy = post("/start", "{\"dir\": " + empty_dir() + "}");
    EXPECT_EQ(test::http_body(busy), RUNNING);
    EXPECT_NE(busy.find("Content-Length: 98\r\n"), std::string::npos);
    EXPECT_EQ(test::http_body(post("/start", "{\"dir\": " + json_string(path("нет")) + "}")), NO_FOLDER);
    EXPECT_EQ(state().phase, "сжатие");
    reset();
}

TEST_F(JobRoutes, ABodyThatCannotBeConvertedChangesNothingAndALaterStartWorks) {
    for (std::string const bad : {R"("bitrate": "1.5")", R"("threshold": "x")", R"("mode": 1)"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(post("/start", "{\"dir\": " + empty_dir() + ", " + bad + "}"), "");
        EXPECT_FALSE(state().running);
    }
    EXPECT_EQ(test::http_body(post("/start", "{\"dir\": " + empty_dir() + "}")), OK);
}

#ifndef _WIN32
TEST_F(JobRoutes, TwoStartsAtOnceStartExactlyOneJob) {
    // An encoder that only sleeps holds the job in its first encode until a stop ends it, so the
    // job is surely running while the two requests race.
    std::string const held = path("held");
    std::filesystem::create_directories(to_native(held));
    test::write_file(join_path(held, "clip.mp4"), test::ftyp() + test::box("moov", test::mvhd(0, 1000, 1000)));
    std::string const encoder = path("sleeping-ffmpeg");
    test::write_file(encoder, "#!/bin/sh\nexec sleep 600\n");
    std::filesystem::permissions(to_native(encoder), std::filesystem::perms::owner_all);
    std::string const saved_ffmpeg = FFMPEG;
    FFMPEG = encoder;
    std::string const body = "{\"dir\": " + json_string(held) + ", \"threshold\": 0.0001}";
    std::string a, b;
    std::thread ta([&] { a = test::http_body(post("/start", body)); });
    std::thread tb([&] { b = test::http_body(post("/start", body)); });
    ta.join();
    tb.join();
    EXPECT_TRUE((a == OK && b == RUNNING) || (a == RUNNING && b == OK)) << a << " / " << b;
    EXPECT_TRUE(state().running);
    EXPECT_EQ(test::http_body(post("/stop", "")), OK);
    ASSERT_TRUE(test::wait_until([] { return state().finished; }, 30s));
    FFMPEG = saved_ffmpeg;
    std::string const text = log();
    EXPECT_EQ(text.find("worker старт"), text.rfind("worker старт")) << text;
}
#endif

TEST_F(JobRoutes, WithoutAnFFmpegProgramOnlyADryRunStartsUntilTheProgramIsBack) {
    std::string const ext = IS_WINDOWS ? ".exe" : "";
    std::string const saved_ffmpeg = FFMPEG, saved_ffprobe = FFPROBE;
    std::string const ffmpeg = path("tools/ffmpeg" + ext), ffprobe = path("tools/ffprobe" + ext);
    std::filesystem::create_directories(to_native(path("tools")));
    auto const put_back = [](std::string const& program) {
        test::write_file(program, "#!/bin/sh\nexit 0\n");
        std::filesystem::permissions(to_native(program), std::filesystem::perms::owner_all);
    };
    FFMPEG = ffmpeg;
    FFPROBE = ffprobe;
    put_back(ffprobe);
    std::string const start = "{\"dir\": " + empty_dir() + "}";

    auto const tools = nlohmann::json::parse(test::http_body(get("/tools")));
    EXPECT_FALSE(tools["ffmpeg"].get<bool>());
    EXPECT_TRUE(tools["ffprobe"].get<bool>());
    std::string const problem = tools["error"].get<std::string>();
    EXPECT_NE(problem.find("FFmpeg («" + ffmpeg + "»)"), std::string::npos) << problem;
    EXPECT_NE(problem.find("FFMPEG_BIN"), std::string::npos) << problem;
    EXPECT_EQ(problem.find("FFprobe"), std::string::npos) << problem;

    // The same text refuses the start and nothing changes; a dry run needs neither program.
    auto const refused = nlohmann::json::parse(test::http_body(post("/start", start)));
    EXPECT_EQ(refused["error"].get<std::string>(), problem);
    EXPECT_FALSE(state().running);
    EXPECT_NE(log().find("ВНИМАНИЕ: задание не начато: " + problem), std::string::npos) << log();
    EXPECT_EQ(test::http_body(post("/start", "{\"dir\": " + empty_dir() + ", \"dryrun\": true}")), OK);
    ASSERT_TRUE(test::wait_until([] { return state().finished && live_workers() == 0; }, 30s));

    // Both missing: both named. Both back: no restart needed.
    std::filesystem::remove(to_native(ffprobe));
    std::string const both = nlohmann::json::parse(test::http_body(post("/start", start)))["error"].get<std::string>();
    EXPECT_NE(both.find("FFmpeg («" + ffmpeg + "»)"), std::string::npos) << both;
    EXPECT_NE(both.find("FFprobe («" + ffprobe + "»)"), std::string::npos) << both;
    EXPECT_NE(both.find("FFPROBE_BIN"), std::string::npos) << both;
    put_back(ffmpeg);
    put_back(ffprobe);
    EXPECT_EQ(test::http_body(get("/tools")), "{\"ffmpeg\": true, \"ffprobe\": true}");
    EXPECT_EQ(test::http_body(post("/start", start)), OK);
    ASSERT_TRUE(test::wait_until([] { return state().finished && live_workers() == 0; }, 30s));
    FFMPEG = saved_ffmpeg;
    FFPROBE = saved_ffprobe;
}

TEST_F(JobRoutes, FlagCommandsAnswerOkWithOrWithoutAJob) {
    EXPECT_EQ(test::http_body(post("/pause", "")), OK);
    EXPECT_TRUE(state().paused);
    EXPECT_EQ(state().phase, "пауза");
    EXPECT_EQ(test::http_body(post("/resume", "")), OK);
    EXPECT_FALSE(state().paused);
    EXPECT_EQ(state().phase, "сжатие");
    EXPECT_EQ(test::http_body(post("/stop", "")), OK);
    EXPECT_TRUE(state().cancel);
    EXPECT_NE(log().find("] POST /stop dir= mode="), std::string::npos);
    // The next start resets the flags.
    EXPECT_EQ(test::http_body(post("/start", "{\"dir\": " + empty_dir() + "}")), OK);
    ASSERT_TRUE(test::wait_until([] { return state().finished; }, 30s));
    EXPECT_FALSE(state().cancel);
}
} // namespace klipsor
