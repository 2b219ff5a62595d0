#include "desktop/self_test.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../media/mp4_fixtures.hpp"
#include "os/env.hpp"
#include "core/json_writer.hpp"
#include "desktop/folder_picker.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "core/settings.hpp"
#include "test_support.hpp"

namespace klipsor {
namespace {
namespace fs = std::filesystem;

// The tests fill this by position, so the member order is part of every expected value: {false,
// true, false, true, true, false} reads as ffprobe and folder_picker failed, ok therefore false.
// Reordering the members would silently change what the cases expect.
struct Findings {
    bool ok = false, ffmpeg = false, ffprobe = false, assets = false, encode = false, folder_picker = false;
};

// The report as the program must write it, without "error", or with "error" up to the opening
// quote of its text (the description itself comes from the platform).
std::string report_text(Findings const& f, bool with_error) {
    // Line ends are part of the comparison, so the expected text uses the platform's own.
    std::string const le = TEXT_LINE_END;
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    std::string text = "{" + le + "  \"ok\": " + b(f.ok) + "," + le + "  \"platform\": \"" +
                       (IS_WINDOWS ? "win32" : "linux") + "\"," + le + "  \"ffmpeg\": " + b(f.ffmpeg) + "," + le +
                       "  \"ffprobe\": " + b(f.ffprobe) + "," + le + "  \"assets\": " + b(f.assets) + "," + le +
                       "  \"encode\": " + b(f.encode) + "," + le + "  \"folder_picker\": " + b(f.folder_picker);
    // The result stops inside an unfinished string, so callers may use it only as a prefix, never
    // for an equality check.
    if (with_error) return text + "," + le + "  \"error\": \"";
    return text + le + "}";
}

// A copy of the real program with its assets in the test folder, run with its own temporary
// directory, data directory and diagnostic log.
class SelfTest : public test::TempDirTest {
protected:
    // The copy that run() starts. Its assets sit beside it under bin, so a test can delete them
    // without touching the build's own.
    std::string program;
    // Handed to the child under all three usual variable names, and searched by leftovers()
    // afterwards.
    std::string tmp;

    void SetUp() override {
        TempDirTest::SetUp();
        std::string const bin = path("bin");
        std::string const assets = join_path(bin, "assets");
        fs::create_directories(to_native(assets));
        program = join_path(bin, base_name(test::program_path()));
        fs::copy_file(to_native(test::program_path()), to_native(program));
        for (char const* name : {"klipsor_ui.html", "logo.png"})
            fs::copy_file(to_native(join_path(join_path(test::build_dir(), "assets"), name)),
                          to_native(join_path(assets, name)));
        tmp = path("tmp");
        fs::create_directories(to_native(tmp));
    }

    // The base environment of a child run; tests replace single entries in the returned map before
    // passing it on. KL_TEST_FFMPEG and KL_TEST_FFPROBE, when set, take precedence over the
    // default tool paths.
    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> e = {
            {"KL_LOG", path("server.log")},
            {"LOCALAPPDATA", path("appdata")},
            {"TMPDIR", tmp},
            {"TMP", tmp},
            {"TEMP", tmp},
        };
        e["FFMPEG_BIN"] = env_get("KL_TEST_FFMPEG").value_or(IS_WINDOWS ? FFMPEG : "/usr/bin/ffmpeg");
        e["FFPROBE_BIN"] = env_get("KL_TEST_FFPROBE").value_or(IS_WINDOWS ? FFPROBE : "/usr/bin/ffprobe");
        return e;
    }

    // A status of -1 means the program could not be started at all, which no test accepts as a
    // pass.
    struct Run {
        int status = -1;
        std::string err; // the program's standard error
    };
    Run run(std::vector<std::string> const& args, std::map<std::string, std::string> const& e) {
        Launch l;
        l.argv = {program};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        l.env_set = e;
        l.stderr_path = path("stderr.txt");
        auto child = Process::start(l);
        if (!child) return {};
        Run r;
        // The error file is read only after the wait, when the child has finished writing to it.
        r.status = child->wait();
        r.err = test::read_file(path("stderr.txt"));
        return r;
    }
    Run self_test(std::string const& report, std::map<std::string, std::string> const& e) {
        return run({"--self-test=" + report}, e);
    }

    // The "kl_selftest_" directories left in our temporary directory.
    int leftovers() const {
        int n = 0;
        std::error_code ec;
        for (auto const& entry : fs::directory_iterator(to_native(tmp), ec))
            if (to_utf8(entry.path().filename()).starts_with("kl_selftest_")) ++n;
        return n;
    }
    bool logged() const { return !test::read_file(path("server.log")).empty(); }
    bool exists(std::string const& p) const {
        std::error_code ec;
        return fs::exists(to_native(p), ec);
    }

    // A stand-in ffmpeg (a shell script): "-version" succeeds; a test clip run copies `clip` to
    // its last argument and ends with `status`.
    std::string fake_ffmpeg(std::string const& name, std::string const& clip_bytes, int status, bool vanish = false) {
        // The bytes go through a file because a clip is binary and could not be embedded in the
        // script text. The script's empty loop leaves the last argument in $last, which is where
        // ffmpeg takes its output path.
        std::string const clip = path(name + ".clip");
        test::write_file(clip, clip_bytes);
        std::string const script = path(name);
        std::string text = R"(#!/bin/sh
if [ "$1" = "-version" ]; then @VANISH@ exit 0; fi
for last; do :; done
cp '@CLIP@' "$last"
exit @STATUS@
)";
        // Replaces the first occurrence only, so each placeholder stands once in the script. A key
        // missing from the text would make replace() throw.
        auto put = [&](std::string const& key, std::string const& value) {
            text.replace(text.find(key), key.size(), value);
        };
        // With vanish set, the script deletes itself while answering "-version", so the version
        // check succeeds and the next start finds no file.
        put("@VANISH@", vanish ? "rm -f \"$0\";" : "");
        put("@STATUS@", std::to_string(status));
        put("@CLIP@", clip);
        test::write_file(script, text);
        // Without the execute permission the script could not be started as a program.
        fs::permissions(to_native(script), fs::perms::owner_all);
        return script;
    }
};

// A movie header with no tracks or media data is enough, because the duration is read from it. At
// 1000 units a second, ms = 800 gives 0.8 s.
std::string clip_of_ms(std::uint32_t ms) { return test::ftyp() + test::box("moov", test::mvhd(0, 1000, ms)); }
} // namespace

TEST_F(SelfTest, EveryCheckButTheDialogPassesAndTheReportIsExact) {
    // An older, longer report is replaced, not overwritten in part.
    std::string const report = path("report.json");
    test::write_file(report, std::string(4096, 'x'));
    Run const r = self_test(report, env());
    EXPECT_EQ(r.status, 1); // the Windows folder dialog is not there (Linux) or a stub (Wine)
    EXPECT_EQ(r.err, "");
    // One failed check is enough to turn "ok" false and the status to 1, though the other four
    // succeeded.
    EXPECT_EQ(test::read_file(report), report_text({false, true, true, true, true, false}, false));
    EXPECT_EQ(leftovers(), 0);
    EXPECT_FALSE(logged());
}

// Only the Windows dialog makes every check pass, so this one runs in-process on Linux: the
// dialog check runs the Windows build's launch against a stand-in powershell.exe that answers "ok".
TEST_F(SelfTest, WhenEveryCheckPassesTheReportHasSevenMembersAndStatusZero) {
    if (IS_WINDOWS) GTEST_SKIP() << "the stand-in powershell.exe is a shell script; Wine's own never answers \"ok\"";
    std::string const fake_dir = path("fake");
    fs::create_directories(to_native(fake_dir));
    std::string const fake = join_path(fake_dir, "powershell.exe");
    // Answers only when the compile-only variable is 1, so a check that forgot to set it would get
    // no "ok" and fail.
    test::write_file(fake, "#!/bin/sh\n[ \"$KL_FOLDER_PICKER_COMPILE_ONLY\" = 1 ] && printf ok\n");
    fs::permissions(to_native(fake), fs::perms::owner_all);

    auto const e = env();
    // An empty optional records that the variable was not set, so it is removed again afterwards
    // rather than left as an empty string.
    std::map<std::string, std::optional<std::string>> saved;
    for (char const* name : {"PATH", "TMPDIR"}) saved[name] = env_get(name);
    // A destructor does the restoring so that it happens however the test body is left. It refers
    // to the map above, which must be declared first to outlive it.
    struct Restore {
        std::map<std::string, std::optional<std::string>>& saved;
        ~Restore() {
            for (auto const& [name, value] : saved) value ? env_put(name, *value) : env_remove(name);
            test::settle_for_tests();
        }
    } restore{saved};
    env_put("PATH", fake_dir + ":" + saved["PATH"].value_or(""));
    env_put("TMPDIR", tmp);
    // No child is started with the env() map here, so its values are assigned to the settings
    // directly.
    ASSET_DIR = join_path(path("bin"), "assets");
    FFMPEG = e.at("FFMPEG_BIN");
    FFPROBE = e.at("FFPROBE_BIN");
    KL_LOG = path("server.log");

    std::string const report = path("report.json");
    // The dialog check is passed in as a function. The ordinary one answers false at once on
    // Linux, so the Windows launch is supplied in its place.
    int const status = run_self_test(report, [] { return folder_picker_compiles(folder_picker_launch()); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test::read_file(report), report_text({true, true, true, true, true, true}, false));
    EXPECT_EQ(leftovers(), 0);
    EXPECT_FALSE(logged());
}

// Separates two kinds of failure. A tool that cannot start ends the tool checks and adds "error":
// without ffprobe, encode stays false although ffmpeg works. A tool that runs but returns non-zero
// only fails its own member, and the checks go on. The assets result is reported either way.
TEST_F(SelfTest, ToolFailuresAndMissingAssets) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> env;
        Findings want;
        // Empty means that no "error" member may appear, and the whole report is then compared
        // exactly.
        std::optional<std::string> error_starts; // the error text's start, JSON-escaped
        bool remove_assets = false;
    };
    std::string const no_ffmpeg = path("no-ffmpeg");
    std::string const no_ffprobe = path("no-ffprobe");
    // Escapes as the report does, then drops the surrounding quotes: a path C:\x becomes C:\\x,
    // ready to follow the opening quote from report_text().
    auto const text_of = [](std::string const& s) {
        std::string j = json_string(s);
        return j.substr(1, j.size() - 2);
    };
    // kl_child takes "-version" and "-y" for unknown commands and ends with status 99.
    std::vector<Case> const cases = {
        {"ffmpeg cannot start: it and every later member stay false",
         {{"FFMPEG_BIN", no_ffmpeg}},
         {false, false, false, true, false, false},
         text_of("не удалось запустить " + no_ffmpeg + ": ")},
        {"ffprobe cannot start",
         {{"FFPROBE_BIN", no_ffprobe}},
         {false, true, false, true, false, false},
         text_of("не удалось запустить " + no_ffprobe + ": ")},
        {"ffprobe ends with a non-zero status: no error, the clip still runs",
         {{"FFPROBE_BIN", test::child_path()}},
         {false, true, false, true, true, false},
         std::nullopt},
        {"ffmpeg ends with a non-zero status, also for the clip",
         {{"FFMPEG_BIN", test::child_path()}},
         {false, false, true, true, false, false},
         std::nullopt},
        {"no page files", {}, {false, true, true, false, true, false}, std::nullopt, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing puts the assets back, so a case that removes them has to be the last in the
        // list.
        if (c.remove_assets) fs::remove_all(to_native(join_path(path("bin"), "assets")));
        auto e = env();
        for (auto const& [k, v] : c.env) e[k] = v;
        std::string const report = path("report.json");
        Run const r = self_test(report, e);
        EXPECT_EQ(r.status, 1);
        std::string const text = test::read_file(report);
        if (c.error_starts) {
            // The end of the message is the system's wording, so only the known start and the
            // closing of the JSON are checked.
            std::string const head = report_text(c.want, true) + *c.error_starts;
            EXPECT_TRUE(text.starts_with(head)) << text;
            EXPECT_TRUE(text.ends_with(std::string("\"") + TEXT_LINE_END + "}")) << text;
        } else {
            EXPECT_EQ(text, report_text(c.want, false));
        }
        EXPECT_EQ(leftovers(), 0);
        EXPECT_FALSE(logged());
    }
}

// Both limits are inclusive: 800 and 1200 ms pass, 750 and 1250 ms do not. The last case shows
// that a valid clip does not outweigh a non-zero status.
TEST_F(SelfTest, TheClipMustBeNonEmptyAndLastFrom0_8To1_2Seconds) {
    if (IS_WINDOWS)
        GTEST_SKIP() << "the stand-in ffmpeg is a shell script, which a Windows program cannot start under Wine";
    struct Case {
        std::string name;
        std::string clip;
        int status;
        bool encode;
    };
    std::vector<Case> const cases = {
        {"exactly 0.8 s", clip_of_ms(800), 0, true},
        {"exactly 1.2 s", clip_of_ms(1200), 0, true},
        {"1.25 s", clip_of_ms(1250), 0, false},
        {"0.75 s", clip_of_ms(750), 0, false},
        {"an empty file", "", 0, false},
        {"no movie header", test::ftyp(), 0, false},
        {"a good clip but status 3", clip_of_ms(1000), 3, false},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = env();
        // The counter gives each case its own script and clip file.
        e["FFMPEG_BIN"] = fake_ffmpeg("ffmpeg" + std::to_string(++n), c.clip, c.status);
        std::string const report = path("report.json");
        Run const r = self_test(report, e);
        // The status is 1 even for accepted clips, since the dialog check fails on Linux; the
        // encode member alone tells the cases apart.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(test::read_file(report), report_text({false, true, true, true, c.encode, false}, false));
        EXPECT_EQ(leftovers(), 0);
    }

    // ffmpeg answers the version query and is gone for the clip: a failure, and the temporary
    // directory is removed all the same.
    auto e = env();
    std::string const gone = fake_ffmpeg("vanishing", clip_of_ms(1000), 0, true);
    e["FFMPEG_BIN"] = gone;
    std::string const report = path("report.json");
    EXPECT_EQ(self_test(report, e).status, 1);
    std::string const text = test::read_file(report);
    // The version check had already passed, so ffmpeg stays true while encode is false and the
    // error names the script that is gone.
    EXPECT_TRUE(
        text.starts_with(report_text({false, true, true, true, false, false}, true) + "не удалось запустить " + gone))
        << text;
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(SelfTest, TheFirstSwitchNamesTheWholePathAfterItsEqualsSign) {
    auto e = env();
    e["FFMPEG_BIN"] = path("no-ffmpeg"); // ends the checks early; the switch is what counts here
    std::string const with_equals = path("a=b.json");
    std::string const second = path("second.json");
    // The first two arguments must be passed over: one is unknown, the other has no "=". The path
    // itself contains "=", so cutting it there would create a file named "a", which is checked
    // below.
    Run const r = run({"--other", "--self-test", "--self-test=" + with_equals, "--self-test=" + second}, e);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(test::read_file(with_equals).starts_with("{")) << "no report at " << with_equals;
    EXPECT_FALSE(exists(second));
    EXPECT_FALSE(exists(path("a")));
}

TEST_F(SelfTest, AReportThatCannotBeWrittenEndsWithOneLineOnStandardError) {
    struct Case {
        std::string name;
        std::string report;
    };
    std::vector<Case> const cases = {
        {"empty path", ""},
        {"missing directory", join_path(path("missing"), "report.json")},
        {"a directory", tmp},
    };
    auto e = env();
    e["FFMPEG_BIN"] = path("no-ffmpeg");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Run const r = self_test(c.report, e);
        // The -1 of a program that never started would pass this and the next check; the demand
        // for error output below rules it out.
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.status, 1); // not to be mistaken for a report of failed checks
        // Has to stop the test: on an empty string find() gives npos and size() - 1 wraps to the
        // same value, so the next comparison would hold.
        ASSERT_FALSE(r.err.empty());
        // The first line break must also be the last character, which means exactly one complete
        // line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_NE(r.err.find("не удалось записать отчёт самотеста"), std::string::npos) << r.err;
    }
    // The missing parent directory must not be created just to hold the report.
    EXPECT_FALSE(exists(path("missing")));
}
} // namespace klipsor
