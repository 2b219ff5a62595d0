// Real clips for the engine's tests, made once per test binary with the real ffmpeg (lavfi).
#pragma once
#include <string>
#include <utility>

#include "core/job_state.hpp"
#include "test_support.hpp"

namespace klipsor::test {
// Paths of pristine clips in a folder of their own (made on first use):
// high: 2 s, 320x240, lossless video + AAC, several Mbit/s; low: 2 s at a very low bitrate;
// mkv: a Matroska file; broken: an MP4 whose movie header says 2 s but whose media is garbage.
struct Clips {
    std::string high, low, mkv, broken;
};
Clips const& clips();
// A lossless clip of moving noise, which compresses badly and so is large for its length
// (320x240 for 4 s is about 12 MB, 160x120 for 1 s about 0.8 MB). Made on first use per size.
std::string noisy_clip(std::string const& size, int seconds);

// A file's owner and group ({0, 0} on Windows, which has neither as numbers).
std::pair<long, long> owner_of(std::string const& path);
// True on POSIX when the test runs as root, whom permission bits do not stop.
bool running_as_root();
// Gives the file that owner and group when the test runs as root on POSIX; else does nothing.
void set_owner_if_root(std::string const& path, long uid, long gid);

// For its life, the program of a setting (FFMPEG or FFPROBE) runs through the helper kl_gate,
// whose starts are held until open(): a test acts while the job is known to be at that step.
// With `only_with`, only a start with an argument that holds that text is held.
class HeldProgram {
public:
    HeldProgram(std::string& setting, std::string const& gate, std::string const& only_with = "");
    ~HeldProgram();  // opens the gate and gives the setting back its program
    HeldProgram(HeldProgram const&) = delete;
    HeldProgram& operator=(HeldProgram const&) = delete;
    bool held() const;  // waits until a start is held; false when none came within a minute
    void open() const;

private:
    std::string& setting_;
    std::string const program_, gate_;
};

// Resets STATE and the shutdown gate before and after each test.
class EngineTest : public TempDirTest {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string log() const;
    // A copy of the job state, and its log entry for `name` (nullptr when there is none).
    static JobState state();
    static LogEntry const* entry(JobState const& s, std::string const& name);
    std::string saved_log_;
};
} // namespace klipsor::test
