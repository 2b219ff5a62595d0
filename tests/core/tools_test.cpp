/*
 * Checks the command lines built for ffmpeg and ffprobe, then runs the real programs. The
 * ToolsArgs tests start no process, so they work on a machine without the tools. The ToolsTest
 * runs settle the settings once for the suite and skip when a tool they need cannot be started.
 * The longest of them makes a one-second clip, probes it and encodes a copy. The tool paths are
 * globals shared by the tests, so a test that changes them puts them back.
 */
#include "core/tools.hpp"

#include <charconv>
#include <filesystem>

#include "os/env.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using klipsor::Captured;
using klipsor::EncodeJob;
using Args = std::vector<std::string>;

namespace {
TEST(ToolsArgs, ArgumentVectorsInTheirOrder) {
    // The argument builders read the tool paths from these globals. Fixed paths make the expected
    // vectors the same on every machine.
    std::string const saved_ffmpeg = klipsor::FFMPEG, saved_ffprobe = klipsor::FFPROBE;
    klipsor::FFMPEG = "C:\\kl\\ffmpeg.exe";
    klipsor::FFPROBE = "C:\\kl\\ffprobe.exe";
    EncodeJob job;
    job.input = "D:\\work\\in copy.mov";
    job.output = "D:\\work\\out.mov";
    job.preset = "medium";
    job.bitrate_mbps = 12;
    job.pix_fmt = "yuv420p10le";
    // Works on a copy of job, so the extension of one row does not leak into the next. job is
    // captured by reference, so the video_stream set just below is seen by the calls in the table.
    auto encode = [&](std::string const& ext) {
        EncodeJob j = job;
        j.ext = ext;
        return klipsor::encode_args(j);
    };
    job.video_stream = 2;
    // Stream 2 becomes "0:2", and a bitrate of 12 becomes a maxrate of 12M with a bufsize of twice
    // that, 24M. The head stops at "-c:s" because the subtitle codec after it depends on the
    // extension.
    Args const encode_head = {"C:\\kl\\ffmpeg.exe", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-i",
                              "D:\\work\\in copy.mov", "-map", "0:2", "-map", "0:a?", "-map", "0:s?",
                              "-map_metadata", "0", "-dn", "-c:v", "libx264", "-preset", "medium", "-crf", "21",
                              "-maxrate", "12M", "-bufsize", "24M", "-pix_fmt", "yuv420p10le", "-c:a", "aac", "-b:a",
                              "256k", "-c:s"};
    Args const encode_tail = {"-progress", "pipe:1", "-nostats", "D:\\work\\out.mov"};
    // Takes the head by value, so each row extends a copy and the shared head stays as it is.
    auto with = [](Args a, Args const& middle, Args const& tail) {
        a.insert(a.end(), middle.begin(), middle.end());
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
    };
    Args const faststart = {"mov_text", "-movflags", "+faststart"};
    Args const no_faststart = {"copy"};
    EncodeJob keys = job;
    keys.ext = "mov";
    keys.quicktime_keys = true;
    EncodeJob first_video = job;
    first_video.ext = "mkv";
    first_video.video_stream = -1;
    Args first_video_head = encode_head;
    // Index 9 is the value after the first "-map", "0:2" in the shared head; a video_stream of -1
    // must give "0:V:0" there. An argument added before it in the head shifts this index.
    first_video_head[9] = "0:V:0";

    struct Case {
        char const* name;
        Args got, expected;
    };
    // The builders run while this array is filled, so it has to stand between setting the fake
    // paths and restoring them. The rows also pin how the extension is matched: MOV counts as mov,
    // but mp4v does not count as mp4 and gets the plain subtitle copy.
    Case const cases[] = {
        {"version query", klipsor::version_query_args("ffprobe"), {"ffprobe", "-version"}},
        {"probe query", klipsor::probe_path_args("D:\\v\\клип 1.mp4", "format=duration"),
         {"C:\\kl\\ffprobe.exe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1",
          "D:\\v\\клип 1.mp4"}},
        {"encode mp4", encode("mp4"), with(encode_head, faststart, encode_tail)},
        {"encode m4v", encode("m4v"), with(encode_head, faststart, encode_tail)},
        {"encode mov", encode("mov"), with(encode_head, faststart, encode_tail)},
        {"encode MOV", encode("MOV"), with(encode_head, faststart, encode_tail)},
        {"encode mkv", encode("mkv"), with(encode_head, no_faststart, encode_tail)},
        {"encode avi", encode("avi"), with(encode_head, no_faststart, encode_tail)},
        {"encode mp4v", encode("mp4v"), with(encode_head, no_faststart, encode_tail)},
        {"encode with QuickTime keys", klipsor::encode_args(keys),
         with(encode_head, {"mov_text", "-movflags", "+faststart+use_metadata_tags"}, encode_tail)},
        {"encode the first video stream", klipsor::encode_args(first_video),
         with(first_video_head, no_faststart, encode_tail)},
        {"stream query", klipsor::stream_query_args("D:\\v\\клип 1.mp4"),
         {"C:\\kl\\ffprobe.exe", "-v", "error", "-show_entries",
          "stream=index,codec_type,codec_name,codec_tag_string,duration:stream_disposition=attached_pic:format_tags", "-of", "json",
          "D:\\v\\клип 1.mp4"}},
        {"test clip", klipsor::test_clip_args("D:\\t\\sample.mp4"),
         {"C:\\kl\\ffmpeg.exe", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
          "color=c=black:s=320x180:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "D:\\t\\sample.mp4"}},
    };
    // The vectors in the table are already built, so the real paths can return before the first
    // check.
    klipsor::FFMPEG = saved_ffmpeg;
    klipsor::FFPROBE = saved_ffprobe;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(ToolsArgs, FirstOutputLine) {
    struct Case {
        char const* name;
        std::string out, err, expected;
    };
    // In the second row the blank first line is passed over and the spaces and the carriage return
    // are trimmed, so "\r\n  Ошибка\r\n" gives "Ошибка".
    Case const cases[] = {
        {"standard output first", "ffmpeg version 5.1\nbuilt with gcc\n", "warning\n", "ffmpeg version 5.1"},
        {"standard error when output is empty", "", "\r\n  Ошибка\r\nmore\r\n", "Ошибка"},
        {"blank output counts as empty", " \n\n", "err line", "err line"},
        {"nothing at all", "", "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Captured cap;
        cap.out = c.out;
        cap.err = c.err;
        EXPECT_EQ(klipsor::first_output_line(cap), c.expected);
    }
}

// Real runs of the FFmpeg programs named by the settings (FFMPEG_BIN / FFPROBE_BIN when set).
class ToolsTest : public klipsor::test::TempDirTest {
protected:
    static void SetUpTestSuite() { klipsor::settle_settings(klipsor::program_file_path()); }

    // Skips the test when the tool cannot be started at all.
    static bool present(std::string const& tool, std::string& why) {
        Captured const c = klipsor::version_query(tool, 30s);
        why = c.error;
        // A timeout counts as present: the program did start, so the test goes on and fails at its
        // own checks instead of being skipped.
        return c.ran || c.timed_out;
    }
};

TEST_F(ToolsTest, VersionQueryOfBothTools) {
    struct Case {
        char const* name;
        std::string tool;
    };
    for (auto const& c : {Case{"ffprobe", klipsor::FFPROBE}, Case{"ffmpeg", klipsor::FFMPEG}}) {
        SCOPED_TRACE(c.name);
        std::string why;
        if (!present(c.tool, why)) GTEST_SKIP() << c.tool << " is not present: " << why;
        Captured const r = klipsor::version_query(c.tool, 30s);
        ASSERT_TRUE(r.ran) << r.error;
        EXPECT_EQ(r.exit_status, 0);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(klipsor::first_output_line(r).rfind(std::string(c.name) + " version", 0), 0u)
            << klipsor::first_output_line(r);
    }
}

TEST_F(ToolsTest, MissingToolFails) {
    Captured const r = klipsor::version_query(path("нет/ffprobe-missing"), 30s);
    EXPECT_FALSE(r.ran);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.error.empty());

    std::string const saved = klipsor::FFPROBE;
    // probe_path takes no tool argument, so the global is swapped for a name that cannot be
    // started. The failure must come back as an empty list, not as an exception.
    klipsor::FFPROBE = "kl-no-such-ffprobe";
    std::vector<std::string> const values = klipsor::probe_path(path("x.mp4"), "format=duration");
    klipsor::FFPROBE = saved;
    EXPECT_TRUE(values.empty());
}

TEST_F(ToolsTest, TestClipProbeAndEncode) {
    std::string why;
    if (!present(klipsor::FFMPEG, why)) GTEST_SKIP() << klipsor::FFMPEG << " is not present: " << why;
    if (!present(klipsor::FFPROBE, why)) GTEST_SKIP() << klipsor::FFPROBE << " is not present: " << why;

    std::string const sample = path("sample.mp4");
    Captured const clip = klipsor::test_clip_run(sample, 60s);
    ASSERT_TRUE(clip.ran) << clip.error;
    ASSERT_EQ(clip.exit_status, 0) << clip.err;
    std::error_code ec;
    EXPECT_GT(std::filesystem::file_size(klipsor::to_native(sample), ec), 0u);

    auto const duration = klipsor::probe_path(sample, "format=duration");
    // The probe prints bare values without keys or section wrappers, so one requested entry gives
    // exactly one element.
    ASSERT_EQ(duration.size(), 1u);
    double seconds = 0;
    // from_chars ignores the locale, so the decimal point is read the same way everywhere.
    auto const [end, err] = std::from_chars(duration[0].data(), duration[0].data() + duration[0].size(), seconds);
    EXPECT_EQ(err, std::errc()) << duration[0];
    // The clip is generated with d=1; the tolerance leaves room for a duration that is not exactly
    // one second.
    EXPECT_NEAR(seconds, 1.0, 0.2);
    EXPECT_EQ(klipsor::probe_path(sample, "stream=pix_fmt"), std::vector<std::string>{"yuv420p"});

    // The encode run on a copy with a Cyrillic name: progress lines while it runs, then the output.
    std::string const input = path("клип 1.mp4");
    std::filesystem::copy_file(klipsor::to_native(sample), klipsor::to_native(input));
    EncodeJob job;
    job.input = input;
    job.output = path("новый клип.mp4");
    job.preset = "ultrafast";
    job.bitrate_mbps = 2;
    job.ext = "mp4";
    std::string const err_txt = path("err.txt");
    std::string error;
    // Returns while the encode is still running; on failure the pointer is empty and error says
    // why.
    auto p = klipsor::start_encode(job, err_txt, &error);
    ASSERT_TRUE(p) << error;
    std::vector<std::string> lines;
    std::string line;
    while (p->read_line(line)) lines.push_back(line);
    // The output is read to its end before the wait, so the child is not held up by a full pipe.
    // What ffmpeg wrote to its error file is shown if the status is not 0.
    EXPECT_EQ(p->wait(), 0) << klipsor::test::read_file(err_txt);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "progress=end");
    // "-progress pipe:1" makes ffmpeg write key=value lines; at least one must carry the encoded
    // time, besides the closing progress=end.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto const& l) { return l.rfind("out_time=", 0) == 0; }));
    EXPECT_GT(std::filesystem::file_size(klipsor::to_native(job.output), ec), 0u);
    EXPECT_TRUE(std::filesystem::exists(klipsor::to_native(err_txt)));
}

TEST_F(ToolsTest, ProbeOfAMissingFileGivesNoErrorText) {
    std::string why;
    if (!present(klipsor::FFPROBE, why)) GTEST_SKIP() << klipsor::FFPROBE << " is not present: " << why;
    // ffprobe complains on its standard error; none of that may turn up as a value.
    std::vector<std::string> const values = klipsor::probe_path(path("missing.mp4"), "format=duration");
    EXPECT_TRUE(values.empty()) << testing::PrintToString(values);
}
} // namespace
