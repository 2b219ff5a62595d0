// A job killed at any moment loses no original. The job runs in the helper child kl_job on a copy
// of a small tree of real clips; the test kills it with SIGKILL at moments spread over the whole
// job and at every file-system step it can see (inotify on the tree, the backup or trash folder
// and the work base), then checks every original: intact at its path, or intact in the backup or
// trash folder with a verified re-encoded file at its path.
#include "engine/worker.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
TEST(EngineCrash, NoOriginalIsLostWhenTheJobIsKilled) {
    GTEST_SKIP() << "needs SIGKILL, inotify and the POSIX rename-over semantics the check relies on";
}
#else
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "os/paths.hpp"
#include "os/process.hpp"
#include "core/settings.hpp"
#include "media/mp4_reader.hpp"
#include "test_support.hpp"

namespace klipsor::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The originals of the tree, relative to the job folder, and how each is made (seconds, tone).
struct Clip {
    std::string rel;
    int seconds;
    int tone_hz;
};
std::vector<Clip> const CLIPS = {
    {"a.mp4", 3, 440},
    {"Отпуск на море.mp4", 2, 550},
    {"it's mine.mov", 2, 660},
    {"Папка/sub/b.mp4", 3, 770},
};
// A file of an earlier job already at a's place in both trees: it must survive, and a's original
// must arrive beside it under a free name.
std::string const STALE_NAME = "a.mp4";
std::string const STALE_BYTES = "an earlier job's original of a.mp4";
std::vector<std::string> const KEEP_TREES = {"_ORIG", "_TRASH_Клипсор"};
// Directories watched for steps; the work base is added by the fixture.
std::vector<std::string> const WATCHED = {".", "Папка", "Папка/sub", "_ORIG", "_TRASH_Клипсор"};

struct Original {
    std::string rel;
    std::string bytes;
    double duration = 0.0;
};

// When to kill: never, at a time after the start, or at the first sight of a step.
struct KillPlan {
    enum Kind { none, at_time, at_step } kind = none;
    std::chrono::microseconds after{0};
    std::string step;
};

struct RunResult {
    bool killed = false;
    int exit_status = -1;
    double seconds = 0.0;
    std::vector<std::string> steps;  // every step seen, in order
};

// What the check found for one file.
enum class FileState { intact, replaced, broken };

std::string stem_of(std::string const& name) {
    auto const dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}
std::string ext_of(std::string const& name) {
    auto const dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
}

bool is_regular(std::string const& path) {
    std::error_code ec;
    return fs::is_regular_file(to_native(path), ec);
}

// A listing of one directory with sizes, for the failure message.
std::string describe_dir(std::string const& dir) {
    std::ostringstream out;
    out << "  " << dir << ":\n";
    std::error_code ec;
    if (!fs::is_directory(to_native(dir), ec)) {
        out << "    (no such directory)\n";
        return out.str();
    }
    for (auto const& e : fs::directory_iterator(to_native(dir), ec)) {
        std::error_code sec;
        out << "    " << to_utf8(e.path().filename());
        if (e.is_regular_file(sec)) out << "  " << e.file_size(sec) << " bytes, " << e.hard_link_count(sec) << " link(s)";
        else out << "  (directory)";
        out << "\n";
    }
    return out.str();
}

class EngineCrash : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        pristine = path("pristine");
        job = path("job");
        data_tmp = path("tmp");
        // The child's data directory lies in its TMPDIR under the name ours has in ours.
        workbase = join_path(join_path(data_tmp, base_name(APPDATA)), "work");
        log_path = path("server.log");
        for (auto const& c : CLIPS) {
            std::string const p = join_path(pristine, c.rel);
            fs::create_directories(to_native(dir_name(p)));
            make_clip(p, c.seconds, c.tone_hz);
            Original o;
            o.rel = c.rel;
            o.bytes = read_file(p);
            o.duration = file_info(p).duration;
            ASSERT_GT(o.duration, 0.0) << c.rel;
            // Well above the threshold of 1 Mbit/s the jobs run with.
            ASSERT_GT(file_info(p).bitrate, 2.0) << c.rel;
            originals.push_back(o);
        }
        for (auto const& tree : KEEP_TREES) {
            fs::create_directories(to_native(join_path(pristine, tree)));
            write_file(join_path(join_path(pristine, tree), STALE_NAME), STALE_BYTES);
        }
        // Our own subreaper status lets us end the encoder a killed job leaves behind.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }

    void TearDown() override {
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        TempDirTest::TearDown();
    }

    void make_clip(std::string const& out, int seconds, int tone_hz) {
        std::string const d = std::to_string(seconds);
        Launch l;
        l.argv = {FFMPEG, "-nostdin", "-y", "-hide_banner", "-loglevel", "error",
                  "-f", "lavfi", "-i", "testsrc2=s=640x360:d=" + d,
                  "-f", "lavfi", "-i", "sine=frequency=" + std::to_string(tone_hz) + ":duration=" + d,
                  "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-c:a", "aac", "-shortest", out};
        Captured const c = run_captured(l, 120s);
        ASSERT_TRUE(c.ran && c.exit_status == 0) << c.error << c.err;
    }

    // A fresh job folder copied from the pristine tree, an empty work base and no log.
    void fresh_tree() {
        std::error_code ec;
        fs::remove_all(to_native(job), ec);
        fs::remove_all(to_native(workbase), ec);
        fs::remove(to_native(log_path), ec);
        fs::copy(to_native(pristine), to_native(job), fs::copy_options::recursive);
        fs::create_directories(to_native(workbase));
    }

    // Runs kl_job on the job folder and kills it as the plan says. Steps are named by directory,
    // event and file name with the count of earlier sightings ("_ORIG create a (2).mp4 #1"); the
    // random part of a work directory's name is left out, so the names repeat from run to run.
    RunResult run_job(std::string const& mode, KillPlan const& plan) {
        RunResult r;
        int const fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(fd, 0);
        std::map<int, std::string> labels;
        uint32_t const mask = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;
        for (auto const& w : WATCHED) {
            int const wd = inotify_add_watch(fd, join_path(job, w).c_str(), mask);
            EXPECT_GE(wd, 0) << w;
            labels[wd] = w;
        }
        labels[inotify_add_watch(fd, workbase.c_str(), IN_CREATE)] = "work";

        Launch l;
        l.argv = {KL_JOB_PATH, job, mode, "1", "1", "ultrafast"};
        l.env_set = {{"KL_LOG", log_path}, {"TMPDIR", data_tmp}};
        auto const t0 = Clock::now();
        auto proc = Process::start(l);
        EXPECT_TRUE(proc);
        if (!proc) {
            close(fd);
            return r;
        }
        auto kill_now = [&] {
            kill(proc->pid(), SIGKILL);  // not reaped yet: only has_exited() and wait() reap it
            r.killed = true;
        };
        std::map<std::string, int> sightings;
        if (plan.kind == KillPlan::at_time && plan.after.count() == 0) kill_now();
        alignas(inotify_event) char buf[16384];
        while (!r.killed && !proc->has_exited()) {
            auto wait = 20ms;
            if (plan.kind == KillPlan::at_time) {
                auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(t0 + plan.after - Clock::now());
                if (left <= 0ms) {
                    kill_now();
                    break;
                }
                wait = std::min(wait, left);
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) continue;
            ssize_t const n = read(fd, buf, sizeof buf);
            for (char* at = buf; n > 0 && at < buf + n;) {
                auto const* ev = reinterpret_cast<inotify_event const*>(at);
                at += sizeof(inotify_event) + ev->len;
                std::string name = ev->len ? ev->name : "";
                if (name.empty()) continue;  // the directory itself (its flush)
                if (labels[ev->wd] == "work") name = "kl_*";
                char const* what = (ev->mask & IN_CREATE)        ? "create"
                                   : (ev->mask & IN_MOVED_TO)    ? "moved-to"
                                   : (ev->mask & IN_CLOSE_WRITE) ? "close-write"
                                                                 : "close";
                // The steps that change what the tree holds, and the flush of the temporary file.
                // The other half of a rename, reads and the work directory's removal add no state.
                bool const step = (ev->mask & (IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE)) ||
                                  ((ev->mask & IN_CLOSE_NOWRITE) && name.starts_with(".klnew_"));
                if (!step) continue;
                std::string key = labels[ev->wd] + " " + what + " " + name;
                key += " #" + std::to_string(++sightings[key]);
                r.steps.push_back(key);
                if (plan.kind == KillPlan::at_step && key == plan.step) {
                    kill_now();
                    break;
                }
            }
        }
        r.exit_status = proc->wait();
        r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        close(fd);
        end_orphans();
        return r;
    }

    // The encoder or probe of a killed job has come to us as its subreaper: end and reap it.
    static void end_orphans() {
        for (auto const& e : fs::directory_iterator("/proc")) {
            std::string const name = to_utf8(e.path().filename());
            if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
            std::ifstream stat(e.path() / "stat");
            std::string line;
            std::getline(stat, line);
            auto const close_paren = line.rfind(')');
            if (close_paren == std::string::npos) continue;
            std::istringstream rest(line.substr(close_paren + 1));
            char state = 0;
            int ppid = 0;
            rest >> state >> ppid;
            if (ppid != getpid()) continue;
            pid_t const pid = std::stoi(name);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // The check of one original after a run; a broken state is reported with what the disk holds.
    FileState check_original(Original const& o, std::string const& keep_tree, std::string const& when) {
        std::string const at = join_path(job, o.rel);
        std::string const keep_dir = join_path(join_path(job, keep_tree), dir_name(o.rel).empty() ? "." : dir_name(o.rel));
        std::string const name = base_name(o.rel);
        if (is_regular(at) && read_file(at) == o.bytes) return FileState::intact;

        bool const at_valid = is_regular(at) && std::fabs(file_info(at).duration - o.duration) < 0.03 * o.duration;
        bool kept = false;
        std::error_code ec;
        if (fs::is_directory(to_native(keep_dir), ec)) {
            for (auto const& e : fs::directory_iterator(to_native(keep_dir), ec)) {
                std::string const n = to_utf8(e.path().filename());
                bool const variant = n == name || (n.starts_with(stem_of(name) + " (") && n.ends_with(")" + ext_of(name)));
                if (variant && is_regular(to_utf8(e.path())) && read_file(to_utf8(e.path())) == o.bytes) kept = true;
            }
        }
        if (at_valid && kept) return FileState::replaced;
        ADD_FAILURE() << "original " << o.rel << " lost " << when << ": at its path "
                      << (!is_regular(at) ? "nothing"
                          : at_valid      ? "a re-encoded file"
                                          : "a file that is neither the original nor a valid re-encode (" +
                                           std::to_string(fs::file_size(to_native(at), ec)) + " bytes, " +
                                           std::to_string(file_info(at).duration) + " s)")
                      << ", " << (kept ? "" : "no ") << "intact copy in " << keep_tree << "\n"
                      << describe_dir(dir_name(at)) << describe_dir(keep_dir) << "  log:\n"
                      << read_file(log_path);
        return FileState::broken;
    }

    // Every original, and the earlier job's file in the tree this mode keeps originals in.
    std::vector<FileState> check_tree(std::string const& keep_tree, std::string const& when) {
        std::vector<FileState> states;
        for (auto const& o : originals) states.push_back(check_original(o, keep_tree, when));
        std::string const stale = join_path(join_path(job, keep_tree), STALE_NAME);
        EXPECT_TRUE(is_regular(stale) && read_file(stale) == STALE_BYTES)
            << "the earlier file " << keep_tree << "/" << STALE_NAME << " was not kept " << when << "\n"
            << describe_dir(dir_name(stale));
        return states;
    }

    bool klnew_left() const {
        for (auto const& w : {std::string("."), std::string("Папка/sub")}) {
            std::error_code ec;
            for (auto const& e : fs::directory_iterator(to_native(join_path(job, w)), ec))
                if (to_utf8(e.path().filename()).starts_with(".klnew_")) return true;
        }
        return false;
    }

    std::string pristine, job, data_tmp, workbase, log_path;
    std::vector<Original> originals;
};

TEST_F(EngineCrash, NoOriginalIsLostWhenTheJobIsKilled) {
    constexpr int TIME_POINTS = 10;
    struct Mode {
        std::string mode, keep_tree;
    };
    for (Mode const& m : {Mode{"trash", "_TRASH_Клипсор"}, Mode{"orig", "_ORIG"}}) {
        SCOPED_TRACE("mode " + m.mode);
        // One run to its end: its length spreads the timed kills, and its steps are the list of
        // moments to kill at. It also shows the jobs re-encode every file, so the kills below
        // fall on real replacements.
        fresh_tree();
        RunResult const full = run_job(m.mode, {});
        ASSERT_EQ(full.exit_status, 0);
        auto const end_states = check_tree(m.keep_tree, "after a run to the end");
        ASSERT_EQ(std::count(end_states.begin(), end_states.end(), FileState::replaced),
                  static_cast<long>(originals.size()))
            << describe_dir(job) << read_file(log_path);
        EXPECT_TRUE(is_regular(join_path(join_path(job, m.keep_tree), "a (2).mp4")));
        ASSERT_FALSE(full.steps.empty());

        std::vector<KillPlan> plans;
        for (int i = 0; i < TIME_POINTS; ++i)
            plans.push_back({KillPlan::at_time,
                             std::chrono::microseconds(static_cast<long long>(full.seconds * 1e6 * i / TIME_POINTS)), ""});
        for (auto const& step : full.steps) plans.push_back({KillPlan::at_step, {}, step});

        int kills = 0, checked = 0, klnew_kills = 0, mixed = 0;
        std::map<FileState, int> seen;
        for (auto const& plan : plans) {
            std::string const when =
                plan.kind == KillPlan::at_time
                    ? "after a kill at " + std::to_string(plan.after.count() / 1000) + " ms"
                    : "after a kill at step \"" + plan.step + "\"";
            SCOPED_TRACE(when);
            fresh_tree();
            RunResult const r = run_job(m.mode, plan);
            if (r.killed) ++kills;
            else EXPECT_EQ(r.exit_status, 0);
            if (r.killed && klnew_left()) ++klnew_kills;
            auto const states = check_tree(m.keep_tree, when);
            checked += static_cast<int>(states.size());
            for (auto s : states) ++seen[s];
            if (std::count(states.begin(), states.end(), FileState::intact) &&
                std::count(states.begin(), states.end(), FileState::replaced))
                ++mixed;
            if (HasFailure()) return;
        }
        // The kills fell inside the job, not only before or after it.
        EXPECT_GT(mixed, 0);
        std::cout << "mode " << m.mode << ": " << kills << " kills (" << TIME_POINTS << " timed over "
                  << static_cast<int>(full.seconds * 1000) << " ms, " << full.steps.size() << " at file-system steps), "
                  << checked << " files checked: " << seen[FileState::intact] << " intact at their path, "
                  << seen[FileState::replaced] << " replaced with the original kept; " << klnew_kills
                  << " kills left a .klnew_ file, " << mixed << " left a half-done job\n  steps:";
        for (auto const& step : full.steps) std::cout << " [" << step << "]";
        std::cout << std::endl;
    }
}
} // namespace
} // namespace klipsor::test
#endif
