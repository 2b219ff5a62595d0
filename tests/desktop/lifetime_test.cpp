// The program's life and what it leaves behind, on the real program with real encodes: its
// FFmpeg children end with it however it ends, the work directories of dead runs are removed at
// the next start, and never those of an instance that is still running.
#include "desktop/startup.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "os/env.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "core/settings.hpp"
#include "program_fixture.hpp"
#include "process_tree.hpp"
#include "test_support.hpp"

#ifndef _WIN32
#include <signal.h>
#endif

namespace klipsor {
namespace {
using namespace std::chrono_literals;

// An original whose re-encode (preset veryslow) lasts long enough to be caught running, and paused
// after its first progress, on a fast machine too: 30 s of 640x360 video with sound, made once per
// test program.
std::string const& long_clip() {
    static std::string const clip = [] {
        std::string const out = join_path(temp_dir(), "lifetime_clip.mp4");
        Launch l;
        l.argv = {FFMPEG, "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=640x360:d=30:r=25",
                  "-f", "lavfi", "-i", "sine=frequency=440:duration=30", "-shortest", "-c:v", "libx264", "-preset",
                  "ultrafast", "-crf", "12", "-c:a", "aac", out};
        Captured const c = run_captured(l, std::chrono::seconds(300));
        EXPECT_TRUE(c.ran && c.exit_status == 0) << c.error << c.err;
        return out;
    }();
    return clip;
}

struct Instance {
    std::unique_ptr<Process> proc;
    int port = 0;
    std::string log;
};

class Lifetime : public test::ProgramTest {
protected:
    int launched = 0;

    // A new instance in browser mode, once its server answers; each has a log of its own.
    Instance launch() {
        Instance i;
        i.port = free_port();
        i.log = path("instance-" + std::to_string(++launched) + ".log");
        auto e = env(std::to_string(i.port));
        e["KL_LOG"] = i.log;
        i.proc = start(e);
        EXPECT_TRUE(i.proc);
        EXPECT_TRUE(test::wait_until([&] { return has(i, "открываю запасной браузерный режим"); }, 120s)) << read(i);
        return i;
    }
    static std::string read(Instance const& i) { return test::read_file(i.log); }
    static bool has(Instance const& i, std::string const& text) { return read(i).find(text) != std::string::npos; }

    // A job on a folder of its own holding one copy of the long clip.
    void start_job(Instance const& i, std::string const& name) {
        std::string const folder = path(name);
        std::filesystem::create_directories(to_native(folder));
        std::filesystem::copy_file(to_native(long_clip()), to_native(join_path(folder, "clip.mp4")));
        nlohmann::json const body = {{"dir", folder}, {"mode", "orig"}, {"bitrate", 1}, {"threshold", 0.5}, {"preset", "veryslow"}};
        std::string const answer = test::http_body(test::http_post(i.port, "/start", body.dump()));
        EXPECT_EQ(answer.find("error"), std::string::npos) << answer;
    }
    // The encoder of the instance's job, once it runs.
    static int encoder_of(Instance const& i) {
        std::vector<int> found;
        EXPECT_TRUE(test::wait_until([&] { return !(found = test::children_named(i.proc->pid(), "ffmpeg")).empty(); }, 180s))
            << progress(i).dump();
        return found.empty() ? -1 : found.front();
    }
    static nlohmann::json progress(Instance const& i) {
        return nlohmann::json::parse(test::http_body(test::http_get(i.port, "/progress")), nullptr, false);
    }
    std::vector<std::string> work_dirs() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto const& e : std::filesystem::directory_iterator(to_native(work_base()), ec)) {
            std::string const n = to_utf8(e.path().filename());
            if (n.starts_with("kl_")) names.push_back(n);
        }
        return names;
    }
    // The names and sizes of what a work directory holds, for a failure's message.
    std::string contents(std::string const& work_dir) const {
        std::string out;
        std::error_code ec;
        for (auto const& e : std::filesystem::directory_iterator(to_native(join_path(work_base(), work_dir)), ec)) {
            std::error_code size_ec;
            auto const size = e.is_regular_file(size_ec) ? e.file_size(size_ec) : 0;
            out += " " + to_utf8(e.path().filename()) + " (" + std::to_string(size) + " bytes)";
        }
        return out;
    }
    static std::string swept_line(int dirs) { return "] удалены рабочие папки прошлых запусков: " + std::to_string(dirs) + ", "; }
};
} // namespace

TEST_F(Lifetime, TheEncoderEndsWithTheProgramAndNoWorkDirectoryOutlivesTheNextStart) {
    struct Case {
        char const* name;
        int signal;
        bool graceful;  // the shutdown routine runs and the status is 0
    };
#ifdef _WIN32
    std::vector<Case> const cases = {{"TerminateProcess", 0, false}};
#else
    std::vector<Case> const cases = {
        {"SIGKILL", SIGKILL, false}, {"crash (SIGSEGV)", SIGSEGV, false}, {"SIGTERM", SIGTERM, true},
        {"SIGINT", SIGINT, true},    {"SIGHUP", SIGHUP, true},
    };
#endif
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Instance i = launch();
        ASSERT_TRUE(i.proc);
        start_job(i, std::string("job-") + std::to_string(launched));
        int const encoder = encoder_of(i);
        ASSERT_GT(encoder, 0) << read(i);
        ASSERT_EQ(work_dirs().size(), 1u);
        // Suspended, so that an encoder left behind could never end by finishing its work.
        test::http_post(i.port, "/pause", "{}");
        ASSERT_TRUE(test::kill_process(i.proc->pid(), c.signal));
        int const status = i.proc->wait();
        if (c.graceful) EXPECT_EQ(status, 0);
        EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(encoder); }, 30s)) << "the encoder outlived the program";

        Instance next = launch();
        ASSERT_TRUE(test::wait_until([&] { return has(next, "] удалены рабочие папки прошлых запусков: "); }, 60s)) << read(next);
        EXPECT_TRUE(has(next, swept_line(c.graceful ? 0 : 1))) << read(next);
        EXPECT_TRUE(work_dirs().empty());
    }
}

TEST_F(Lifetime, AStartRemovesADeadInstancesWorkAndLeavesARunningOnesJobUntouched) {
    Instance running = launch();
    ASSERT_TRUE(running.proc);
    start_job(running, "running");
    ASSERT_GT(encoder_of(running), 0) << read(running);
    // Held mid-encode, with its work directory in place, while the other instances come and go.
    // Paused once the encoder reports progress: Wine may lose the suspension of a process that is
    // still starting, which would let this encode run to its end.
    ASSERT_TRUE(test::wait_until([&] {
        nlohmann::json const state = progress(running);
        return state.is_object() && state["file_pct"].is_number() && state["file_pct"].get<double>() > 0.0;
    }, 180s)) << read(running);
    test::http_post(running.port, "/pause", "{}");

    Instance dead = launch();
    start_job(dead, "dead");
    int const dead_encoder = encoder_of(dead);
    ASSERT_GT(dead_encoder, 0) << read(dead);
    ASSERT_EQ(work_dirs().size(), 2u) << read(running) << "\n----\n" << read(dead);
    ASSERT_TRUE(test::kill_process(dead.proc->pid(), 9));
    dead.proc->wait();
    EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(dead_encoder); }, 30s));

    Instance next = launch();
    ASSERT_TRUE(test::wait_until([&] { return has(next, swept_line(1)); }, 60s)) << read(next);
    EXPECT_EQ(work_dirs().size(), 1u);

    test::http_post(running.port, "/resume", "{}");
    nlohmann::json state;
    ASSERT_TRUE(test::wait_until([&] {
        state = progress(running);
        return state.is_object() && state["finished"] == true;
    }, 300s)) << state.dump();
    EXPECT_EQ(state["done"], 1) << state.dump();
    EXPECT_EQ(state["fail"], 0) << state.dump();
    ASSERT_FALSE(state["log"].empty());
    EXPECT_EQ(state["log"][0]["status"], "готово") << state.dump();
    EXPECT_TRUE(work_dirs().empty());
}
} // namespace klipsor

namespace klipsor {
TEST_F(Lifetime, AQuitDuringAnEncodeAlwaysRemovesItsWorkDirectory) {
    for (int run = 1; run <= 30; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Instance i = launch();
        ASSERT_TRUE(i.proc);
        start_job(i, "job-" + std::to_string(run));
        ASSERT_GT(encoder_of(i), 0) << read(i);
        ASSERT_EQ(work_dirs().size(), 1u);
        // The quit comes as the encoder starts, once it has written some of its output, or while
        // it is paused.
        double const pct = run % 3 == 1 ? 2.0 : 0.0;
        if (run % 3 == 2) test::http_post(i.port, "/pause", "{}");
        if (pct > 0) {
            EXPECT_TRUE(test::wait_until([&] {
                auto const state = progress(i);
                return state.is_object() && state["file_pct"].is_number() && state["file_pct"].get<double>() >= pct;
            }, 120s));
        }
        // A refused quit would leave the program running: the test ends here rather than wait.
        ASSERT_EQ(test::http_body(test::http_get(i.port, "/quit")), "{\"ok\": true}");
        EXPECT_EQ(i.proc->wait(), 0);
        std::vector<std::string> const left = work_dirs();
        ASSERT_TRUE(left.empty()) << left.front() << " was left by the quit, holding:" << contents(left.front()) << "\n"
                                  << read(i);
    }
}
} // namespace klipsor
