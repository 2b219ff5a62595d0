/*
 * Supplies the real clips, the clean job state and the held programs that the engine tests rest
 * on. Clips are rendered by ffmpeg on first use into one folder that the whole test binary shares,
 * so a test should work on copies of them. EngineTest gives each test its own log file and a fresh
 * STATE on top of the base fixture's temporary folder. HeldProgram puts kl_gate in place of a
 * setting's program and steers it through environment variables and marker files named after the
 * gate path.
 */
#include "engine_fixture.hpp"

#include <filesystem>
#include <mutex>
#include <random>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "../media/mp4_fixtures.hpp"
#include "os/env.hpp"
#include "core/job_state.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "core/settings.hpp"

namespace klipsor::test {
namespace {
// A failed ASSERT leaves only this function: the test is marked as failed, but the caller goes on.
void ffmpeg(std::vector<std::string> args) {
    Launch l;
    l.argv = {FFMPEG, "-y", "-hide_banner", "-loglevel", "error"};
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    Captured const c = run_captured(l, std::chrono::seconds(120));
    ASSERT_TRUE(c.ran && c.exit_status == 0) << c.error << c.err;
}
} // namespace

// Removes the clips' folder when the test binary ends.
struct ClipFolder {
    std::string dir;
    ~ClipFolder() {
        std::error_code ec;
        // An empty name means that no clip was ever asked for. The error_code overload keeps a
        // failed removal from throwing out of a destructor.
        if (!dir.empty()) std::filesystem::remove_all(to_native(dir), ec);
    }
};

namespace {
ClipFolder& clip_folder() {
    static ClipFolder folder;
    static std::once_flag once;
    std::call_once(once, [] {
        // The gtest seed can be the same in two processes, so a random number is added to keep
        // their folders apart.
        folder.dir = join_path(temp_dir(), "klipsor_test_clips_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                               "_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(to_native(folder.dir));
    });
    return folder;
}
} // namespace

std::string noisy_clip(std::string const& size, int seconds) {
    static std::mutex made_lock;
    // Held while ffmpeg runs: the output exists as soon as writing starts, so without the lock a
    // second thread could be handed a half-written clip.
    std::scoped_lock lock(made_lock);
    std::string const out = join_path(clip_folder().dir, "noisy_" + size + "_" + std::to_string(seconds) + ".mp4");
    if (std::filesystem::exists(to_native(out))) return out;
    std::string const d = std::to_string(seconds);
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=" + size + ":d=" + d + ":r=25,noise=alls=30:allf=t", "-f", "lavfi", "-i",
            "sine=frequency=440:duration=" + d, "-shortest", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-c:a",
            "aac", out});
    return out;
}

Clips const& clips() {
    static Clips c;
    static std::once_flag once;
    std::call_once(once, [] {
        std::string const dir = clip_folder().dir;
        c.high = join_path(dir, "high.mp4");
        c.low = join_path(dir, "low.mp4");
        c.mkv = join_path(dir, "clip.mkv");
        c.broken = join_path(dir, "broken.mp4");
        std::vector<std::string> const src = {"-f", "lavfi", "-i", "testsrc2=s=320x240:d=2:r=25", "-f", "lavfi", "-i",
                                              "sine=frequency=440:duration=2", "-shortest"};
        auto with = [&](std::vector<std::string> extra, std::string const& out) {
            std::vector<std::string> a = src;
            a.insert(a.end(), extra.begin(), extra.end());
            // The output goes last because ffmpeg applies options to the file named after them.
            a.push_back(out);
            ffmpeg(a);
        };
        with({"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-c:a", "aac"}, c.high);
        with({"-c:v", "libx264", "-preset", "ultrafast", "-crf", "51", "-c:a", "aac", "-b:a", "8k"}, c.low);
        with({"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-c:a", "aac"}, c.mkv);
        // The header gives 2000 units at 1000 per second, hence 2 s, while the media bytes are
        // filler that cannot be decoded.
        write_file(c.broken, ftyp() + box("moov", mvhd(0, 1000, 2000)) + box("mdat", std::string(400000, 'Z')));
    });
    return c;
}

std::pair<long, long> owner_of(std::string const& path) {
#ifdef _WIN32
    (void)path;
    return {0, 0};
#else
    struct stat st {};
    // Zero is root's real id, so a failed stat answers -1 instead.
    if (::stat(path.c_str(), &st) != 0) return {-1, -1};
    return {static_cast<long>(st.st_uid), static_cast<long>(st.st_gid)};
#endif
}

bool running_as_root() {
#ifdef _WIN32
    return false;
#else
    return ::geteuid() == 0;
#endif
}

void set_owner_if_root(std::string const& path, long uid, long gid) {
#ifdef _WIN32
    (void)path, (void)uid, (void)gid;
#else
    if (running_as_root()) ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)), 0);
#endif
}

void EngineTest::SetUp() {
    // The base comes first because path() below needs its temporary folder.
    TempDirTest::SetUp();
    saved_log_ = KL_LOG;
    KL_LOG = path("server.log");
    allow_replacements_again();
    std::scoped_lock lock(LOCK);
    STATE = JobState();
}

void EngineTest::TearDown() {
    clear_encoder();
    allow_replacements_again();
    {
        std::scoped_lock lock(LOCK);
        STATE = JobState();
    }
    // The setting goes back before the base removes the folder that holds server.log.
    KL_LOG = saved_log_;
    TempDirTest::TearDown();
}

std::string EngineTest::log() const { return read_file(KL_LOG); }
JobState EngineTest::state() {
    std::scoped_lock lock(LOCK);
    return STATE;
}

// The pointer points into `s`, so the caller must keep that copy alive. With equal names the first
// entry wins.
LogEntry const* EngineTest::entry(JobState const& s, std::string const& name) {
    for (auto const& e : s.log)
        if (e.name == name) return &e;
    return nullptr;
}
} // namespace klipsor::test

namespace klipsor::test {
HeldProgram::HeldProgram(std::string& setting, std::string const& gate, std::string const& only_with)
    : setting_(setting), program_(setting), gate_(gate) {
    env_put("KL_GATE", gate_);
    env_put("KL_GATE_ONLY_WITH", only_with);
    env_put("KL_GATE_PROGRAM", program_);
    setting_ = KL_GATE_PATH;
}

HeldProgram::~HeldProgram() {
    // Opened first, so that a start still waiting at the gate can go on.
    open();
    setting_ = program_;
    env_remove("KL_GATE");
    env_remove("KL_GATE_PROGRAM");
    env_remove("KL_GATE_ONLY_WITH");
}

bool HeldProgram::held() const {
    return wait_until([&] { return std::filesystem::exists(to_native(gate_ + ".waiting")); }, std::chrono::seconds(60));
}

void HeldProgram::open() const { write_file(gate_ + ".open", ""); }
} // namespace klipsor::test
