// A job whose process ends at the very moment it has created an FFmpeg child leaves no child
// running, and the next start's sweep removes its work directory (which a child left behind would
// keep open). The job runs in the helper child kl_job, which ends itself right after the creation
// of the child named in KL_JOB_END_AT_CHILD.
#include <gtest/gtest.h>

#ifndef _WIN32
TEST(ChildAtCreation, NoChildOutlivesAJobEndedAsItCreatesOne) {
    GTEST_SKIP() << "a child is created and put in its job in one step only on Windows, where the seam is called";
}
#else
#include <chrono>
#include <filesystem>

#include "core/settings.hpp"
#include "core/work_dirs.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "process_tree.hpp"
#include "test_support.hpp"

namespace klipsor::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> work_dirs_in(std::string const& base) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(to_native(base), ec))
        if (to_utf8(e.path().filename()).starts_with("kl_")) names.push_back(to_utf8(e.path().filename()));
    return names;
}

class ChildAtCreation : public TempDirTest {};
} // namespace

TEST_F(ChildAtCreation, NoChildOutlivesAJobEndedAsItCreatesOne) {
    std::string const clip = path("clip.mp4");
    Launch make;
    make.argv = {FFMPEG, "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                 "testsrc2=s=320x240:d=2", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", clip};
    Captured const made = run_captured(make, 120s);
    ASSERT_TRUE(made.ran && made.exit_status == 0) << made.error << made.err;

    struct Case {
        char const* end_at;
        char const* child;
    };
    Case const cases[] = {{"ffprobe", "ffprobe"}, {"ffmpeg", "ffmpeg"}, {"ffprobe-after-ffmpeg", "ffprobe"}};
    std::string const appdata = path("appdata");
    std::string const work_base = join_path(join_path(appdata, "Клипсор"), "work");
    for (int run = 0; run < 21; ++run) {
        Case const& c = cases[run % 3];
        SCOPED_TRACE(std::string(c.end_at) + ", run " + std::to_string(run + 1));
        std::string const job = path("job-" + std::to_string(run));
        fs::create_directories(to_native(job));
        fs::copy_file(to_native(clip), to_native(join_path(job, "clip.mp4")));
        Launch l;
        l.argv = {KL_JOB_PATH, job, "orig", "1", "0.1", "ultrafast"};
        l.env_set = {{"KL_LOG", path("job.log")}, {"LOCALAPPDATA", appdata}, {"KL_JOB_END_AT_CHILD", c.end_at}};
        auto proc = Process::start(l);
        ASSERT_TRUE(proc);
        int const pid = proc->pid();
        ASSERT_EQ(proc->wait(), 9) << "the job did not end at the creation of its child";
        EXPECT_TRUE(wait_until([&] { return children_named(pid, c.child).empty(); }, 30s))
            << c.child << " outlived the job that created it";
        std::error_code ec;
        EXPECT_TRUE(fs::is_regular_file(to_native(join_path(job, "clip.mp4")), ec)) << "the original is gone";

        sweep_dead_dirs(work_base, {"kl_"}, true);
        EXPECT_TRUE(work_dirs_in(work_base).empty()) << "a work directory survived the sweep";
    }
}
} // namespace klipsor::test
#endif
