/*
 * Checks the encoding step in isolation: first the plain helpers that build the encoder's
 * arguments and read its progress, then whole runs of encode_file on real clips. A run works on a
 * copy in the test's temporary folder, and the work directory it returns is removed with
 * remove_live_dir at the end. The runs share the globals STATE, CURRENT_PROC, FFMPEG and WORKBASE.
 * Tests therefore take LOCK for the job state and PROC_LOCK for the published process, and put
 * back the settings they change.
 */
#include "engine/encode.hpp"

#include <gtest/gtest.h>

#include "os/file_ops.hpp"
#include "core/job_state.hpp"
#include "os/paths.hpp"
#include "core/work_dirs.hpp"
#include "core/settings.hpp"
#include "core/tools.hpp"
#include "child_suspension.hpp"
#include "engine_fixture.hpp"
#include "media/mp4_reader.hpp"

namespace klipsor {
namespace {
using namespace std::chrono_literals;
using test::clips;

class Encode : public test::EngineTest {
protected:
    // Size and duration are read from the copied file itself, so encode_file gets values that
    // agree with what is on disk.
    EncodeInput input(std::string const& original) {
        FileInfo const info = file_info(original);
        return {original, info.size, info.duration, "ultrafast", 2, false};
    }
    std::string copy_in(std::string const& clip, std::string const& name) {
        std::string const p = path(name);
        std::filesystem::copy_file(to_native(clip), to_native(p));
        return p;
    }
};
} // namespace

TEST(EncodePieces, ExtensionPixelFormatProgressAndVerification) {
    struct Ext { std::string name, ext; bool faststart; };
    // Only the last suffix counts, in lower case, and a name without one becomes mp4: "x.tar.MP4"
    // gives "mp4". The faststart flag is expected for mov, m4v and mp4 but not for mkv or avi.
    for (auto const& c : std::vector<Ext>{{"D:/v/Clip.MOV", "mov", true}, {"clip.mkv", "mkv", false}, {"a.M4V", "m4v", true},
                                          {"noext", "mp4", true}, {"x.tar.MP4", "mp4", true}, {"y.avi", "avi", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(work_ext(c.name), c.ext);
        EncodeJob job{"in", "out", "medium", 15, "yuv420p", work_ext(c.name)};
        auto const args = encode_args(job);
        EXPECT_EQ(std::find(args.begin(), args.end(), "+faststart") != args.end(), c.faststart);
    }
    struct Pix { std::string probed; bool bit10; std::string want; };
    // Ten-bit output needs both the flag and a probed ten-bit format. A 12-bit source, an empty
    // probe or a cleared flag falls back to yuv420p.
    for (auto const& c : std::vector<Pix>{{"yuv422p10le", true, "yuv420p10le"}, {"p010le", true, "yuv420p10le"},
                                          {"yuv420p12le", true, "yuv420p"}, {"yuv420p10le", false, "yuv420p"},
                                          {"", true, "yuv420p"}})
        EXPECT_EQ(pixel_format_for(c.probed, c.bit10), c.want) << c.probed;
    struct Line { std::string line; double duration; double want; };
    // 00:01:30.5 is 90.5 s, and 90.5 of 181 gives 50. A time past the end (300 of 181) stops at
    // 99, because 100 is kept for "progress=end". A zero duration gives 0 instead of a division by
    // zero, and -1 marks a line that carries no usable time.
    for (auto const& c : std::vector<Line>{{"out_time=00:01:30.500000", 181, 50.0}, {"out_time=N/A", 181, -1},
                                           {"out_time=00:05:00.000000", 181, 99.0}, {"progress=end", 181, 100.0},
                                           {"out_time=00:00:01.0", 0, 0.0}, {"out_time=1:2", 10, -1},
                                           {"out_time=00:00:01:00", 10, -1}, {"frame=12", 10, -1},
                                           {"progress=continue", 10, -1}})
        EXPECT_DOUBLE_EQ(progress_pct(c.line, c.duration), c.want) << c.line;
    // For 100 s the limit lies between these two values: 2.9 s short still matches, 3.0 s short
    // does not. An empty result fails against a known length, but two zero lengths agree.
    EXPECT_TRUE(duration_matches(100.0, 97.1));
    EXPECT_FALSE(duration_matches(100.0, 97.0));
    EXPECT_FALSE(duration_matches(100.0, 0.0));
    EXPECT_TRUE(duration_matches(0.0, 0.0));
}

TEST_F(Encode, ARealClipIsCopiedEncodedAndVerified) {
    // The work files are expected under plain names, in.mov and out.mov, whatever quotes, spaces
    // or Cyrillic letters the original has. Its upper-case extension must come out in lower case.
    std::string const original = copy_in(clips().high, "Клип 'пляж'.MOV");
    std::string const before = test::read_file(original);
    EncodeResult const r = encode_file(input(original));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_GT(r.new_size, 0u);
    EXPECT_NEAR(r.new_duration, 2.0, 0.06);
    EXPECT_EQ(base_name(r.output), "out.mov");
    EXPECT_TRUE(std::filesystem::exists(to_native(join_path(r.work_dir, "in.mov"))));
    EXPECT_TRUE(std::filesystem::exists(to_native(join_path(r.work_dir, "err.txt"))));
    EXPECT_TRUE(base_name(r.work_dir).starts_with("kl_"));
    EXPECT_EQ(dir_name(r.work_dir), *WORKBASE);
    EXPECT_EQ(current_work(), r.work_dir);
    EXPECT_EQ(test::read_file(original), before);  // never touched
    std::scoped_lock lock(LOCK);
    EXPECT_EQ(STATE.phase, "сжатие");
    EXPECT_EQ(STATE.file_pct, 100.0);
    EXPECT_EQ(STATE.cur_bytes, std::filesystem::file_size(to_native(original)));
    EXPECT_TRUE(remove_live_dir(r.work_dir));
}

TEST_F(Encode, AFailingEncodeGivesTheEncodersErrorText) {
    std::string const original = copy_in(clips().broken, "broken.mp4");
    EncodeResult const r = encode_file(input(original));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.new_size, 0u);
    EXPECT_FALSE(r.error.empty());
    // A UTF-8 character takes at most four bytes, so an error text cut to 200 characters fits in
    // 800 bytes.
    EXPECT_LE(r.error.size(), 200u * 4);
    EXPECT_TRUE(remove_live_dir(r.work_dir));
}

TEST_F(Encode, FailuresOfTheStepsAreLoggedAndUnsuccessful) {
    std::string const original = copy_in(clips().high, "a.mp4");
    // The fixture does not restore these two settings, so each goes back right after its call,
    // before a check can end the test. The clips were already made above with the real ffmpeg.
    auto const saved_ffmpeg = FFMPEG;
    auto const saved_base = WORKBASE;
    // The encoder cannot be started: one "ДИАГ encode EXC" entry with its exact spacing.
    FFMPEG = path("no-such-ffmpeg");
    EncodeResult const r = encode_file(input(original));
    FFMPEG = saved_ffmpeg;
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    std::string const text = log();
    EXPECT_NE(text.find("] ДИАГ encode EXC 'a.mp4': " + r.error + "  filename='" + path("no-such-ffmpeg") + "'  TMPDIR="),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" work='" + r.work_dir + "'" + std::string(TEXT_LINE_END) + "шаг: "), std::string::npos) << text;
    EXPECT_TRUE(remove_live_dir(r.work_dir));

    // The work directory cannot be made: unsuccessful with the reason, nothing else happens.
    test::write_file(path("file-not-dir"), "x");
    // A regular file stands where the base folder should be, so no directory can be made below it.
    WORKBASE = path("file-not-dir");
    EncodeResult const w = encode_file(input(original));
    WORKBASE = saved_base;
    EXPECT_FALSE(w.ok);
    EXPECT_TRUE(w.work_dir.empty());
    EXPECT_NE(w.error.find("рабочую папку"), std::string::npos) << w.error;
}

TEST_F(Encode, APauseSetBeforePublicationSuspendsTheNewEncoder) {
    std::string const original = copy_in(clips().high, "a.mp4");
    {
        std::scoped_lock lock(LOCK);
        // No encoder exists yet, so there is nothing to suspend here: encode_file itself has to
        // notice the pause when it publishes the process.
        set_paused(true);
    }
    EncodeResult r;
    // A suspended encoder keeps encode_file from returning, so it runs on its own thread. The
    // result is written there and may be read only after join().
    std::thread job([&] { r = encode_file(input(original)); });
    int pid = 0;
    ASSERT_TRUE(test::wait_until([&] {
        std::scoped_lock lock(PROC_LOCK);
        if (CURRENT_PROC) pid = CURRENT_PROC->pid();
        return pid != 0;
    }, 60s));
    EXPECT_TRUE(test::wait_until([&] { return test::suspend_count(pid) == 1; }, 10s));
    double pct_paused;
    {
        std::scoped_lock lock(LOCK);
        pct_paused = STATE.file_pct;
    }
    EXPECT_LT(pct_paused, 100.0);
    PauseDecision d;
    {
        std::scoped_lock lock(LOCK);
        // The decision is taken under LOCK but carried out by apply_pause after the lock is
        // released.
        d = set_paused(false);
    }
    apply_pause(d);
    job.join();
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(remove_live_dir(r.work_dir));
}

TEST_F(Encode, AStopThatCameBeforeTheEncoderStartedEndsItAsSoonAsItIsPublished) {
    std::string const original = copy_in(clips().high, "a.mp4");
    {
        std::scoped_lock lock(LOCK);
        STATE.cancel = true;  // as if "/stop" came during the copy
    }
    EncodeInput slow = input(original);
    slow.preset = "veryslow";  // would run for a while: the stop must end it, not its own end
    EncodeResult const r = encode_file(slow);
    EXPECT_FALSE(r.ok);
    std::scoped_lock lock(PROC_LOCK);
    EXPECT_FALSE(CURRENT_PROC);
    EXPECT_TRUE(remove_live_dir(r.work_dir));
}
} // namespace klipsor
