#include "core/job_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "os/paths.hpp"
#include "os/process.hpp"
#include "child_suspension.hpp"
#include "core/settings.hpp"
#include "test_support.hpp"

namespace klipsor {
namespace {
using namespace std::chrono_literals;

// Waits until the child really holds `want` suspensions; a count that is wrong for good fails.
::testing::AssertionResult holds_suspensions(Process& p, int want) {
    if (test::wait_until([&] { return test::suspend_count(p.pid()) == want; }, 10s))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the child holds " << test::suspend_count(p.pid()) << " suspensions, not "
                                         << want;
}

// A sleeping child, returned once it runs its own code (it has written its pid into `started`):
// Wine loses track of the console of a child that is suspended and ended while it is still
// starting up, and the left-over console host keeps the Wine session alive. Null if it failed.
std::shared_ptr<Process> sleeper(std::string const& started) {
    Launch l;
    l.argv = {test::child_path(), "hold", started, "sleep", "60"};
    std::string error;
    std::shared_ptr<Process> p(Process::start(l, &error).release());
    EXPECT_TRUE(p) << error;
    if (p && !test::wait_until([&] { return !test::read_file(started).empty(); }, 20s)) p.reset();
    return p;
}

class JobStateTest : public test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        std::scoped_lock lock(LOCK);
        STATE = JobState();
    }
    void TearDown() override {
        clear_encoder();
        allow_replacements_again();
        {
            std::scoped_lock lock(LOCK);
            STATE = JobState();
        }
        TempDirTest::TearDown();
    }
};
} // namespace

TEST_F(JobStateTest, InitialSnapshotHasEveryMemberInOrder) {
    EXPECT_EQ(state_payload(),
              "{\"running\": false, \"finished\": false, \"cancel\": false, \"paused\": false, \"idx\": 0, "
              "\"total\": 0, \"root\": \"\", \"folder\": \"\", \"name\": \"\", \"phase\": \"\", \"file_pct\": 0.0, "
              "\"total_bytes\": 0, \"done_bytes\": 0, \"cur_bytes\": 0, \"done\": 0, \"skip\": 0, \"fail\": 0, "
              "\"saved_mb\": 0.0, \"dryrun\": false, \"log\": [], \"error\": \"\", "
              "\"space\": {\"dir\": \"\", \"free_before\": null, \"free_after\": null, \"saved_bytes\": 0, "
              "\"recycle_bin\": {\"files\": 0, \"bytes\": 0}, \"trash_folder\": {\"files\": 0, \"bytes\": 0}, "
              "\"backup_folder\": {\"files\": 0, \"bytes\": 0}, \"trash_dir\": \"\", \"backup_dir\": \"\"}, "
              "\"reclaim\": {\"running\": false, \"idx\": 0, \"total\": 0, \"name\": \"\", \"phase\": \"\"}}");
}

TEST_F(JobStateTest, SnapshotKeepsCyrillicAndCutsTheLogToTheEightyNewest) {
    {
        std::scoped_lock lock(LOCK);
        STATE.error = "";  // written last, still last in the text
        STATE.phase = "сжатие";
        STATE.name = "Отпуск \"море\".mp4";
        STATE.folder = "Видео\\2024";
        STATE.file_pct = 42.5;
        STATE.saved_mb = 179.6;
        STATE.total_bytes = 5000000000ULL;
        STATE.running = true;
        for (int i = 0; i < 100; ++i)
            STATE.log.push_front({"файл " + std::to_string(i) + ".mp4", "готово", "300.0 → 120.4 МБ (−59%)"});
    }
    std::string const text = state_payload();
    EXPECT_NE(text.find("\"phase\": \"сжатие\""), std::string::npos);
    EXPECT_NE(text.find("\"name\": \"Отпуск \\\"море\\\".mp4\", \"phase\""), std::string::npos);
    EXPECT_NE(text.find("\"folder\": \"Видео\\\\2024\""), std::string::npos);
    EXPECT_NE(text.find("\"file_pct\": 42.5, \"total_bytes\": 5000000000,"), std::string::npos);
    EXPECT_NE(text.find("\"saved_mb\": 179.6, \"dryrun\": false, \"log\": [{\"name\": \"файл 99.mp4\", "
                        "\"status\": \"готово\", \"detail\": \"300.0 → 120.4 МБ (−59%)\"}, {\"name\": \"файл 98.mp4\""),
              std::string::npos);
    EXPECT_NE(text.find("\"файл 20.mp4\""), std::string::npos);
    EXPECT_EQ(text.find("\"файл 19.mp4\""), std::string::npos);
    EXPECT_NE(text.find("}], \"error\": \"\", \"space\": {"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    std::scoped_lock lock(LOCK);
    EXPECT_EQ(STATE.log.size(), 100u);
}

TEST_F(JobStateTest, ProcessOperationsOnRealChildren) {
    EXPECT_TRUE(pause_process(nullptr));
    EXPECT_TRUE(resume_process(nullptr));
    EXPECT_TRUE(terminate_process(nullptr));

    Launch quick;
    quick.argv = {test::child_path(), "exit", "0"};
    auto exited = Process::start(quick);
    ASSERT_TRUE(exited);
    exited->wait();
    EXPECT_TRUE(pause_process(exited.get()));
    EXPECT_TRUE(terminate_process(exited.get()));

    auto child = sleeper(path("started"));
    ASSERT_TRUE(child);
    EXPECT_TRUE(pause_process(child.get()));
    ASSERT_TRUE(holds_suspensions(*child, 1));
    EXPECT_TRUE(resume_process(child.get()));
    ASSERT_TRUE(holds_suspensions(*child, 0));
    // A suspended child is resumed, then terminated.
    EXPECT_TRUE(pause_process(child.get()));
    EXPECT_TRUE(terminate_process(child.get()));
    child->wait();
    EXPECT_TRUE(child->has_exited());
}

// Commands race the worker's publication of new encoders; at the end of each round the encoder
// must really hold one suspension when `paused` reads true and none when it reads false. On
// Windows suspensions nest, so an encoder suspended twice reads 2 and would stay stopped after one
// resume; on Linux the stop signal does not nest, and the check is that the child is stopped.
TEST_F(JobStateTest, EncoderIsSuspendedExactlyWhilePausedUnderRacingCommands) {
    std::mt19937 rng(12345);
    int paused_rounds = 0;
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        auto encoder = sleeper(path("started-" + std::to_string(round)));
        ASSERT_TRUE(encoder);
        std::atomic<bool> go{false};
        auto const command = [&](bool pause, int delay_us) {
            while (!go) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            PauseDecision d;
            {
                std::scoped_lock lock(LOCK);
                d = set_paused(pause);
                if (pause) STATE.phase = "пауза";
            }
            apply_pause(d);
        };
        std::vector<std::thread> threads;
        for (int k = 0; k < 6; ++k) threads.emplace_back(command, (rng() & 1) != 0, static_cast<int>(rng() % 400));
        go = true;
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
        // The worker's side: publish, then read `paused` and apply it.
        publish_encoder(encoder);
        PauseDecision d;
        {
            std::scoped_lock lock(LOCK);
            d = read_paused();
        }
        apply_pause(d);
        for (auto& t : threads) t.join();
        bool paused;
        {
            std::scoped_lock lock(LOCK);
            paused = STATE.paused;
        }
        ASSERT_TRUE(holds_suspensions(*encoder, paused ? 1 : 0)) << "paused=" << paused;
        // One resume must be enough to let a paused encoder run: nothing was applied twice.
        if (paused) {
            ++paused_rounds;
            {
                std::scoped_lock lock(LOCK);
                d = set_paused(false);
            }
            apply_pause(d);
            ASSERT_TRUE(holds_suspensions(*encoder, 0));
        }
        terminate_encoder();
        encoder->wait();
        clear_encoder();
    }
    // The random commands must have left both outcomes to check.
    RecordProperty("paused_rounds", paused_rounds);
    EXPECT_GT(paused_rounds, 0);
    EXPECT_LT(paused_rounds, 60);
}

TEST_F(JobStateTest, ShutdownCancelsTerminatesAndRemovesTheWorkDirectory) {
    std::string const work = path("kl_work");
    std::filesystem::create_directories(to_native(join_path(work, "sub")));
    test::write_file(join_path(work, "in.mp4"), "x");
    set_current_work(work);
    auto encoder = sleeper(path("started"));
    ASSERT_TRUE(encoder);
    publish_encoder(encoder);
    {
        std::scoped_lock lock(LOCK);
        STATE.running = true;
        set_paused(true);
    }
    graceful_shutdown();
    EXPECT_FALSE(std::filesystem::exists(to_native(work)));
    encoder->wait();
    EXPECT_TRUE(encoder->has_exited());
    std::scoped_lock lock(LOCK);
    EXPECT_TRUE(STATE.cancel);
    EXPECT_FALSE(STATE.paused);
    EXPECT_TRUE(STATE.running);  // the worker's own end clears it, not the shutdown
}

TEST_F(JobStateTest, ShutdownWithoutOrWithAVanishedWorkDirectoryRemovesNothing) {
    // Beside the named work directory lie another run's directory and the work folder itself.
    std::string const other = path("work/kl_other");
    std::filesystem::create_directories(to_native(other));
    test::write_file(join_path(other, "live.lock"), "");
    for (std::string const work : {std::string(), path("work/kl_gone")}) {
        SCOPED_TRACE(work.empty() ? "no work directory" : "a vanished one");
        allow_replacements_again();
        set_current_work(work);
        graceful_shutdown();
        EXPECT_TRUE(std::filesystem::exists(to_native(join_path(other, "live.lock"))));
        std::scoped_lock lock(LOCK);
        EXPECT_TRUE(STATE.cancel);
        EXPECT_FALSE(STATE.paused);
        STATE = JobState();
    }
}

TEST_F(JobStateTest, ShutdownWaitsForAReplacementUnderWayAndRefusesNewOnes) {
    std::atomic<bool> finished{false};
    std::atomic<bool> entered{false};
    std::thread replacement([&] {
        auto guard = ReplacementGuard::enter();
        ASSERT_TRUE(guard);
        entered = true;
        std::this_thread::sleep_for(800ms);  // the replacement's own work
        finished = true;
    });
    ASSERT_TRUE(test::wait_until([&] { return entered.load(); }, 10s));
    graceful_shutdown();
    EXPECT_TRUE(finished);
    replacement.join();
    EXPECT_FALSE(ReplacementGuard::enter().has_value());
    allow_replacements_again();
    EXPECT_TRUE(ReplacementGuard::enter().has_value());
}

TEST_F(JobStateTest, CurrentWorkIsReplacedAsOneValueUnderConcurrentReads) {
    std::string const a(300, 'a'), b(300, 'b');
    set_current_work(a);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) set_current_work(i % 2 ? a : b);
    });
    for (int i = 0; i < 20000; ++i) {
        auto const w = current_work();
        if (w) ASSERT_TRUE(*w == a || *w == b);
    }
    stop = true;
    writer.join();
}
} // namespace klipsor
