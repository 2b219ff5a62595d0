#include "os/process.hpp"

#include <atomic>
#include <filesystem>
#include <thread>

#include "os/env.hpp"
#include "os/paths.hpp"
#include "child_suspension.hpp"
#include "core/settings.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using klipsor::Captured;
using klipsor::Launch;
using klipsor::Process;
using klipsor::run_captured;

namespace {
std::vector<std::string> child(std::vector<std::string> const& commands) {
    std::vector<std::string> argv = {klipsor::test::child_path()};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return argv;
}

// True once the child really holds `want` suspensions (see child_suspension.hpp).
bool holds(Process& p, int want) {
    return klipsor::test::wait_until([&] { return klipsor::test::suspend_count(p.pid()) == want; }, 10s);
}

bool proc_gone(int pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Every test runs twice: for a child started the usual way and for one that dies with us, which
// is started by a path of its own (a fork with the parent-death signal on Linux, a job object on
// Windows) and must behave the same in every other way.
class ProcessTest : public klipsor::test::TempDirTest, public ::testing::WithParamInterface<bool> {
protected:
    Launch child_launch(std::vector<std::string> const& commands) const {
        Launch l;
        l.argv = child(commands);
        l.dies_with_us = GetParam();
        return l;
    }

    // The pid that a "hold PATH" child wrote into PATH (0 until it has).
    int held_pid(std::string const& file) {
        std::string const text = klipsor::test::read_file(file);
        return text.empty() ? 0 : std::stoi(text);
    }

    // Whether the child that held `file` has ended: on Linux its /proc entry is gone (so it was
    // also reaped); on Windows its open handle no longer blocks deleting the file.
    bool holder_gone(std::string const& file, int pid) {
        if (!klipsor::IS_WINDOWS) return proc_gone(pid);
        std::error_code ec;
        return std::filesystem::remove(klipsor::to_native(file), ec) && !ec;
    }
};

TEST_P(ProcessTest, ArgumentsArriveUnchanged) {
    struct Case {
        char const* name;
        std::vector<std::string> args;
    };
    Case const cases[] = {
        {"plain", {"a", "bc", "-y"}},
        {"spaces", {"a b", " lead", "trail ", "  "}},
        {"empty", {"", "x", ""}},
        {"quotes", {"a\"b", "\"quoted\"", "say \"hi\" now"}},
        {"lone quote", {"\""}},
        {"backslashes", {"a\\b", "\\\\server\\share", "a\\\\b"}},
        {"trailing backslash", {"dir\\", "dir with space\\", "two\\\\", "C:\\"}},
        {"backslash before quote", {"a\\\"b", "a\\\\\"b", "\\\""}},
        {"tabs and line ends", {"a\tb", "\t", "line\nbreak"}},
        {"cyrillic", {"Привет", "папка с пробелом\\файл.mp4", "ё"}},
        {"no shell", {"*", "$HOME", "a;b", "|", "%PATH%", "`x`"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> cmd = {"args"};
        cmd.insert(cmd.end(), c.args.begin(), c.args.end());
        Captured const r = run_captured(child_launch(cmd), 30s);
        ASSERT_TRUE(r.ran) << r.error;
        std::string expected;
        for (auto const& a : c.args) expected += a + "\n";
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.exit_status, 0);
    }
}

TEST_P(ProcessTest, ProgramPathWithSpacesAndCyrillic) {
    std::string const folder = path("папка с пробелом");
    std::filesystem::create_directories(klipsor::to_native(folder));
    std::string const copy = klipsor::join_path(folder, "дочерний " + klipsor::base_name(klipsor::test::child_path()));
    std::filesystem::copy_file(klipsor::to_native(klipsor::test::child_path()), klipsor::to_native(copy));
    Launch l;
    l.argv = {copy, "args", "ок"};
    l.dies_with_us = GetParam();
    Captured const r = run_captured(l, 30s);
    ASSERT_TRUE(r.ran) << r.error;
    EXPECT_EQ(r.out, "ок\n");
}

TEST_P(ProcessTest, ExitStatuses) {
    for (int status : {0, 1, 3, 42, 255}) {
        SCOPED_TRACE(status);
        Captured const r = run_captured(child_launch({"exit", std::to_string(status)}), 30s);
        ASSERT_TRUE(r.ran) << r.error;
        EXPECT_EQ(r.exit_status, status);
        EXPECT_FALSE(r.timed_out);

        auto p = Process::start(child_launch({"exit", std::to_string(status)}));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->wait(), status);
        EXPECT_TRUE(p->has_exited());
        EXPECT_EQ(p->wait(), status);  // remembered once reaped
    }
}

// A child that leaves a process behind holding its streams (as Wine's console host can) has still
// ended: its output and status come back, well before the time-out.
TEST_P(ProcessTest, ACapturedChildThatEndedIsNotHeldByWhatItLeftBehind) {
    Captured const r = run_captured(child_launch({"print", "version 1", "leave", "25", "exit", "3"}), 15s);
    ASSERT_TRUE(r.ran) << r.error;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "version 1");
    EXPECT_EQ(r.exit_status, 3);
}

TEST_P(ProcessTest, BothStreamsCapturedWholeWithoutDeadlock) {
    // Far more than a pipe holds, written to standard error first: reading one stream to its end
    // before the other would block both sides.
    size_t const n = 3 * 1024 * 1024;
    Captured const r = run_captured(child_launch({"flood", std::to_string(n), "stderr", "конец"}), 60s);
    ASSERT_TRUE(r.ran) << r.error;
    EXPECT_EQ(r.out, std::string(n, 'o'));
    EXPECT_EQ(r.err, std::string(n, 'e') + "конец\n");
}

TEST_P(ProcessTest, EnvironmentOfTheChild) {
    klipsor::env_put("KL_TEST_INHERITED", "наш");
    klipsor::env_put("KL_TEST_REPLACED", "old");
    Launch l = child_launch({"env", "KL_TEST_INHERITED", "env", "KL_TEST_REPLACED", "env", "KL_TEST_ADDED", "env",
                             "KL_TEST_NEVER_SET"});
    l.env_set = {{"KL_TEST_REPLACED", "new value"}, {"KL_TEST_ADDED", "значение = с пробелом"}};
    Captured const r = run_captured(l, 30s);
    klipsor::env_remove("KL_TEST_INHERITED");
    klipsor::env_remove("KL_TEST_REPLACED");
    ASSERT_TRUE(r.ran) << r.error;
    EXPECT_EQ(r.out, "наш\nnew value\nзначение = с пробелом\n<unset>\n");
    EXPECT_EQ(klipsor::env_get("KL_TEST_ADDED"), std::nullopt);  // our own environment is untouched
}

TEST_P(ProcessTest, StandardErrorToFileOrNullDevice) {
    Launch l = child_launch({"stderr", "ошибка кодера", "print", "out", "exit", "2"});
    l.stderr_path = path("ошибки.txt");
    klipsor::test::write_file(l.stderr_path, "old content that must go");
    auto p = Process::start(l);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait(), 2);
    EXPECT_EQ(klipsor::test::read_file(l.stderr_path), "ошибка кодера\n");

    // Neither stream is read here: both go to the null device, so even a flood cannot block.
    auto quiet = Process::start(child_launch({"flood", "2000000"}));
    ASSERT_TRUE(quiet);
    std::string line;
    EXPECT_FALSE(quiet->read_line(line));
    EXPECT_EQ(quiet->wait(), 0);

    std::string error;
    Launch bad = child_launch({"exit", "0"});
    bad.stderr_path = path("нет такой папки/err.txt");
    EXPECT_FALSE(Process::start(bad, &error));
    EXPECT_NE(error.find("err.txt"), std::string::npos) << error;
}

TEST_P(ProcessTest, ReadLineYieldsSlowLinesThenEnds) {
    Launch l = child_launch({"lines", "5", "50", "print", "crlf\r\nlast without end"});
    l.stdout_lines = true;
    auto p = Process::start(l);
    ASSERT_TRUE(p);
    std::vector<std::string> lines;
    std::string line;
    while (p->read_line(line)) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"line 1", "line 2", "line 3", "line 4", "line 5", "crlf",
                                               "last without end"}));
    EXPECT_FALSE(p->read_line(line));
    EXPECT_EQ(p->wait(), 0);
}

TEST_P(ProcessTest, HasExitedNeverBlocksAndOperationsFailOnceEnded) {
    auto p = Process::start(child_launch({"sleep", "30"}));
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->has_exited());
    EXPECT_TRUE(p->terminate());
    ASSERT_TRUE(klipsor::test::wait_until([&] { return p->has_exited(); }, 10s));
    EXPECT_EQ(p->wait(), klipsor::IS_WINDOWS ? 1 : 128 + 15);
    EXPECT_FALSE(p->suspend());
    EXPECT_FALSE(p->resume());
    EXPECT_FALSE(p->terminate());
}

TEST_P(ProcessTest, TerminateEndsASuspendedChild) {
    if (!klipsor::process_suspension_supported()) GTEST_SKIP() << "no process suspension here";
    auto p = Process::start(child_launch({"sleep", "30"}));
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->suspend());
    ASSERT_TRUE(holds(*p, 1));
    EXPECT_TRUE(p->terminate());
    ASSERT_TRUE(klipsor::test::wait_until([&] { return p->has_exited(); }, 10s));
}

TEST_P(ProcessTest, RunCapturedTimeOutKillsAndReapsTheChild) {
    struct Case {
        char const* name;
        std::vector<std::string> after_hold;
    };
    Case const cases[] = {
        {"streams open", {"print", "partial", "sleep", "60"}},
        {"streams closed", {"closeout", "sleep", "60"}},  // the streams end long before the child
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const held = path(std::string("held ") + c.name);
        std::vector<std::string> cmd = {"hold", held};
        cmd.insert(cmd.end(), c.after_hold.begin(), c.after_hold.end());
        Captured const r = run_captured(child_launch(cmd), 1500ms);
        EXPECT_TRUE(r.timed_out);
        EXPECT_FALSE(r.ran);
        EXPECT_FALSE(r.error.empty());
        int const pid = held_pid(held);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(klipsor::test::wait_until([&] { return holder_gone(held, pid); }, 10s));
    }
}

TEST_P(ProcessTest, DestructorEndsAndReapsARunningChild) {
    std::string const held = path("held");
    auto p = Process::start(child_launch({"hold", held, "sleep", "60"}));
    ASSERT_TRUE(p);
    ASSERT_TRUE(klipsor::test::wait_until([&] { return held_pid(held) > 0; }, 10s));
    int const pid = held_pid(held);
    p.reset();
    if (!klipsor::IS_WINDOWS) EXPECT_TRUE(proc_gone(pid));  // killed and reaped before the destructor returned
    EXPECT_TRUE(klipsor::test::wait_until([&] { return holder_gone(held, pid); }, 10s));
}

TEST_P(ProcessTest, FailedStartIsReported) {
    struct Case {
        char const* name;
        std::vector<std::string> argv;
    };
    Case const cases[] = {
        {"bare name not on PATH", {"kl-no-such-program-4711"}},
        {"missing path", {path("nowhere/kl_child")}},
        {"no program", {}},
        {"NUL in an argument", child({"args", std::string("a\0b", 3)})},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Launch l;
        l.argv = c.argv;
        l.dies_with_us = GetParam();
        std::string error;
        EXPECT_FALSE(Process::start(l, &error));
        EXPECT_FALSE(error.empty());

        Captured const r = run_captured(l, 10s);
        EXPECT_FALSE(r.ran);
        EXPECT_FALSE(r.timed_out);
        EXPECT_FALSE(r.error.empty());

        error.clear();
        EXPECT_FALSE(klipsor::spawn_detached(c.argv, &error));
        EXPECT_FALSE(error.empty());
    }
}

// A creation that the system fails with ERROR_INTERNAL_ERROR (the new process did not come up)
// is made again, twice at most; any other failure is final at once.
TEST_P(ProcessTest, ACreationTheSystemFailsForAMomentIsMadeAgain) {
    if (!klipsor::IS_WINDOWS) GTEST_SKIP() << "a child is created by one system call only on Windows";
    constexpr unsigned long INTERNAL_ERROR = 1359, ACCESS_DENIED = 5, NONE = 0;
    struct Case {
        char const* name;
        std::vector<unsigned long> failures;  // the system's answer to each attempt before the real one
        bool starts;
        int attempts;
    };
    Case const cases[] = {
        {"one failure", {INTERNAL_ERROR}, true, 2},
        {"two failures", {INTERNAL_ERROR, INTERNAL_ERROR}, true, 3},
        {"three failures", {INTERNAL_ERROR, INTERNAL_ERROR, INTERNAL_ERROR}, false, 3},
        {"another error", {ACCESS_DENIED}, false, 1},
    };
    static std::vector<unsigned long> answers;
    static int asked = 0;
    klipsor::CHILD_CREATION_FAILURE_PROBE = [] { return asked < static_cast<int>(answers.size()) ? answers[asked++] : (++asked, NONE); };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        answers = c.failures;
        asked = 0;
        Captured const r = run_captured(child_launch({"print", "ok"}), 30s);
        EXPECT_EQ(r.ran, c.starts) << r.error;
        if (c.starts) EXPECT_EQ(r.out, "ok");
        EXPECT_EQ(asked, c.attempts);
    }
    klipsor::CHILD_CREATION_FAILURE_PROBE = nullptr;
}

// Windows suspensions nest (each needs its own resume); the stop signal does not.
TEST_P(ProcessTest, SuspendAndResumeChangeTheChildsRealSuspension) {
    ASSERT_TRUE(klipsor::process_suspension_supported());
    std::string const held = path("held");
    auto p = Process::start(child_launch({"hold", held, "sleep", "30"}));
    ASSERT_TRUE(p);
    ASSERT_TRUE(klipsor::test::wait_until([&] { return held_pid(held) > 0; }, 10s));  // started up
    ASSERT_TRUE(holds(*p, 0));
    EXPECT_TRUE(p->suspend());
    EXPECT_TRUE(holds(*p, 1));
    EXPECT_TRUE(p->suspend());
    int const nested = klipsor::IS_WINDOWS ? 2 : 1;
    EXPECT_TRUE(holds(*p, nested));
    for (int left = nested - 1; left >= 0; --left) {
        EXPECT_TRUE(p->resume());
        EXPECT_TRUE(holds(*p, left)) << left;
    }
    EXPECT_FALSE(p->has_exited());  // a stop is not an end
}

TEST_P(ProcessTest, SuspendedChildWritesNothingUntilResumed) {
    if (!klipsor::process_suspension_supported()) GTEST_SKIP() << "no process suspension here";
    Launch l = child_launch({"lines", "100000", "10"});
    l.stdout_lines = true;
    auto p = Process::start(l);
    ASSERT_TRUE(p);
    std::atomic<int> seen{0};
    std::thread reader([&] {
        std::string line;
        while (p->read_line(line)) ++seen;
    });
    EXPECT_TRUE(klipsor::test::wait_until([&] { return seen >= 3; }, 10s));
    EXPECT_TRUE(p->suspend());
    EXPECT_TRUE(holds(*p, 1));
    // Lines written just before the stop may still be on their way through the pipe, and a busy
    // machine may let the reader catch up late: once the count has settled, it must stand still
    // for as long as we care to look.
    int settled = seen;
    EXPECT_TRUE(klipsor::test::wait_until([&] {
        std::this_thread::sleep_for(300ms);
        int const now = seen;
        bool const still = now == settled;
        settled = now;
        return still;
    }, 20s));
    int const before = seen;
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(seen, before);
    EXPECT_TRUE(p->resume());
    EXPECT_TRUE(klipsor::test::wait_until([&] { return seen > before + 2; }, 10s));
    EXPECT_TRUE(p->terminate());
    reader.join();
    p->wait();
}

// A child that is not given a stream of ours writes to the null device: it has all three standard
// streams (a child without them fails on its first write, or hands the lack on to its own children).
TEST_P(ProcessTest, ChildrenWithoutOurStreamsGetTheNullDevice) {
    std::string const report = path("streams.txt");
    auto const reported = [&] { return klipsor::test::read_file(report).ends_with("\n"); };
    {
        SCOPED_TRACE("detached");
        std::string error;
        ASSERT_TRUE(klipsor::spawn_detached(child({"streams", report}), &error)) << error;
        ASSERT_TRUE(klipsor::test::wait_until(reported, 20s));
        EXPECT_EQ(klipsor::test::read_file(report), "in=null out=null err=null\n");
    }
    std::filesystem::remove(klipsor::to_native(report));
    {
        SCOPED_TRACE("started");
        auto p = Process::start(child_launch({"streams", report}));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->wait(), 0);
        EXPECT_EQ(klipsor::test::read_file(report), "in=null out=null err=null\n");
    }
}

TEST_P(ProcessTest, DetachedChildRunsAndLeavesNoZombie) {
    std::string const held = path("held");
    std::string error;
    ASSERT_TRUE(klipsor::spawn_detached(child({"hold", held, "sleep", "0.2"}), &error)) << error;
    ASSERT_TRUE(klipsor::test::wait_until([&] { return held_pid(held) > 0; }, 10s));
    EXPECT_TRUE(klipsor::test::wait_until([&] { return holder_gone(held, held_pid(held)); }, 10s));
}
TEST_P(ProcessTest, AChildOutlivesTheThreadThatStartedIt) {
    // The parent-death signal follows the thread that forked the child: a child started on a
    // short-lived thread (a request's, a job's) must not die when that thread ends.
    Launch l = child_launch({"lines", "10", "50"});
    l.stdout_lines = true;
    std::unique_ptr<Process> p;
    std::thread([&] { p = Process::start(l); }).join();
    ASSERT_TRUE(p);
    int lines = 0;
    std::string line;
    while (p->read_line(line)) ++lines;
    EXPECT_EQ(lines, 10);
    EXPECT_EQ(p->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(StartedBothWays, ProcessTest, ::testing::Bool(),
                         [](auto const& info) { return info.param ? "DiesWithUs" : "Usual"; });
} // namespace
