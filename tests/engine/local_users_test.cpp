// Another account on the same computer, with write access to a shared folder, against a real job:
// the job runs in kl_job as one user, the other user's moves are made as a second uid, and every
// file outside the job folder is compared before and after. Needs root to take both uids.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <filesystem>
#include <functional>
#include <map>
#include <poll.h>
#include <tuple>

#include "engine/worker.hpp"
#include "engine_fixture.hpp"
#include "media/mp4_reader.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "test_support.hpp"

namespace klipsor {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::clips;

constexpr uid_t USER = 65534;      // nobody: the owner of the videos, who runs the job
constexpr uid_t OTHER = 65531;     // another account of the computer
constexpr gid_t SHARED = 65530;    // the group both belong to

// Builds a command line that runs `command` under the given uid, with SHARED as its group and no
// supplementary groups, so access rests on the owner, SHARED and other bits alone. For OTHER and
// /bin/sh it reads: setpriv --reuid=65531 --regid=65530 --clear-groups -- /bin/sh. The "--" keeps
// the command's own options away from setpriv.
std::vector<std::string> as(uid_t uid, std::vector<std::string> command) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(SHARED), "--clear-groups", "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

// The mode is set after the owner, because a change of owner may clear set-id bits such as the one
// in 02775.
void own(std::string const& path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A file's bytes read without touching its access time (O_NOATIME: the test runs as root).
std::string read_quietly(std::string const& path) {
    std::string bytes;
    int const fd = ::open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return bytes;
}

// Everything below `base` but the job folder and the program's data area: type, bytes, mode,
// owner and link text of each entry, and the access time of each file, which the setup puts a
// day before its modification time so that any read moves it (relatime).
using OutsideFiles =
    std::map<std::string, std::tuple<int, size_t, unsigned, unsigned, unsigned, std::string, long long>>;
// The walk does not enter linked folders: a link is recorded as an entry of its own, with the text
// it points to. Two snapshots are equal only if no entry was added, removed or altered.
OutsideFiles outside(std::string const& base, std::vector<std::string> const& skipped) {
    OutsideFiles s;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(base, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string const p = it->path().string();
        bool skip = false;
        // The added slash limits the match to real descendants: skipping /tmp/x/data must not also
        // skip /tmp/x/database.
        for (auto const& k : skipped) skip = skip || p == k || p.starts_with(k + "/");
        if (skip) {
            if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        size_t bytes = 0;
        std::string target;
        // Despite its name, `bytes` holds a hash of the content, which keeps the snapshots small.
        if (S_ISREG(st.st_mode)) bytes = std::hash<std::string>{}(read_quietly(p));
        if (S_ISLNK(st.st_mode)) target = fs::read_symlink(p, ec).string();
        // Only regular files carry an access time here, since listing a folder or reading a link
        // can move that entry's own time and would spoil the comparison.
        long long const read_at = S_ISREG(st.st_mode) ? static_cast<long long>(st.st_atim.tv_sec) : 0;
        s[p] = {static_cast<int>(st.st_mode & S_IFMT), bytes, st.st_mode & 07777u, st.st_uid, st.st_gid, target, read_at};
    }
    return s;
}

bool stopped(int pid) {
    std::string const stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The line reads like "812 (kl_job) T 1 ...", with the state two characters after the
    // parenthesis that closes the name. The name may itself hold spaces or parentheses, hence the
    // search from the end. 'T' means stopped by a signal; text without a parenthesis counts as not
    // stopped.
    auto const close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

class LocalUsers : public test::EngineTest {
protected:
    void SetUp() override {
        // The base is set up even when the test is then skipped, because gtest still calls
        // TearDown after a skip.
        EngineTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the job and the other account as two uids";
    }
};
} // namespace

// Each case builds a fresh tree, makes the other account's early moves and takes a snapshot of
// everything outside the job folder. It then starts kl_job as USER. If the case has a trigger, the
// job is frozen when the awaited name appears, the other account acts, and the job goes on. At the
// end the snapshot must be unchanged, and the files in the job folder and the log must match the
// case.
TEST_F(LocalUsers, AnotherAccountsLinksPipesAndSwapsReachNothingOutsideTheJobFolder) {
    // `untouched` means the very bytes of the clip. `compressed` means a smaller file of about 2 s
    // that is not a link. `either` accepts both outcomes, and `absent` means no entry at all, not
    // even a dangling link.
    enum class Left { untouched, compressed, either, absent };
    struct Case {
        std::string name, mode;
        bool work_on_tmpfs;       // the work directory on another volume than the job folder
        std::string before;       // the other account's moves before the job starts
        std::string trigger;      // "temp": the temporary name appears; "work": the first encode begins
        std::string during;       // the other account's moves while the job is held there
        std::map<std::string, Left> left;  // below the job folder
        std::string logged;       // a line the job's log must hold
    };
    // JOB, HOME (the user's private home) and ELSE (the other account's folder) are set below.
    std::vector<Case> const cases = {
        {"a link at the temporary name to a file of the user, work on another volume", "overwrite", true,
         "ln -s \"$HOME_DIR/bashrc\" \"$JOB/.klnew_a.mp4\"", "", "",
         {{"a.mp4", Left::untouched}, {"sub/x.mp4", Left::compressed}}, "имя занято не файлом программы: "},
        {"a link put at the temporary name right after the move, one volume", "overwrite", false, "", "temp",
         "rm -f \"$JOB/.klnew_a.mp4\"; ln -s \"$HOME_DIR/bashrc\" \"$JOB/.klnew_a.mp4\"",
         {{"a.mp4", Left::either}, {"sub/x.mp4", Left::compressed}}, ""},
        {"a named pipe at the temporary name, work on another volume", "overwrite", true,
         "mkfifo -m 666 \"$JOB/.klnew_a.mp4\"", "", "", {{"a.mp4", Left::untouched}, {"sub/x.mp4", Left::compressed}},
         "имя занято не файлом программы: "},
        {"the backup folder a link to the other account's folder", "orig", false, "ln -s \"$ELSE\" \"$JOB/_ORIG\"", "", "",
         {{"a.mp4", Left::untouched}, {"sub/x.mp4", Left::untouched}}, "ссылка или не папка: "},
        {"a folder below the trash folder made a link during the encode", "trash", false, "", "work",
         "umask 002; mkdir -p \"$JOB/_TRASH_Клипсор\" && ln -s \"$ELSE\" \"$JOB/_TRASH_Клипсор/sub\"",
         {{"a.mp4", Left::compressed}, {"_TRASH_Клипсор/a.mp4", Left::untouched}, {"sub/x.mp4", Left::untouched}},
         "ссылка или не папка: "},
        {"a dangling link at the backup folder", "orig", false, "ln -s \"$ELSE/made\" \"$JOB/_ORIG\"", "", "",
         {{"a.mp4", Left::untouched}, {"sub/x.mp4", Left::untouched}}, "ссылка или не папка: "},
        {"a dangling link at the trash folder during the encode", "trash", false, "", "work",
         "ln -s \"$ELSE/made\" \"$JOB/_TRASH_Клипсор\"",
         {{"a.mp4", Left::untouched}, {"sub/x.mp4", Left::untouched}}, "ссылка или не папка: "},
        {"a folder swapped for a link to the user's private folder after the plan", "orig", false, "", "work",
         "mv \"$JOB/sub\" \"$JOB/sub.old\" && ln -s \"$HOME_DIR/vids\" \"$JOB/sub\"",
         {{"a.mp4", Left::compressed}, {"sub.old/x.mp4", Left::untouched}, {"_ORIG/sub", Left::absent}},
         "файл изменился после подсчёта 'x.mp4'"},
    };
    std::string const clip = test::read_file(clips().high);
    // This clip differs from the shared one in size and length. After the folder swap, sub/x.mp4
    // leads to it under the same name, so a job that followed the link would find a real video
    // there.
    std::string const private_clip = test::read_file(test::noisy_clip("160x120", 1));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char tmpl[] = "/tmp/klipsor-users-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        std::string const base = tmpl;
        // mkdtemp makes the folder with mode 0700 for root; both accounts must be able to pass
        // through it.
        ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
        std::string const home = base + "/home", job = base + "/shared", other = base + "/else", data = base + "/data";
        for (auto const& d : {home, home + "/vids", job, job + "/sub", other, data}) fs::create_directories(d);
        test::write_file(home + "/bashrc", "alias ls='ls -F'\n");
        test::write_file(home + "/vids/x.mp4", private_clip);
        test::write_file(job + "/a.mp4", clip);
        test::write_file(job + "/sub/x.mp4", clip);
        // The other account cannot enter here itself. A link to this place gains something only if
        // the job, running as USER, follows it.
        own(home, USER, USER, 0700);
        own(home + "/vids", USER, USER, 0700);
        own(home + "/bashrc", USER, USER, 0600);
        own(home + "/vids/x.mp4", USER, USER, 0600);
        // Group write lets the other account add, rename and remove entries, though it cannot
        // write into a.mp4 with its mode 0644. The set-group-id bit gives new entries the group
        // SHARED.
        own(job, USER, SHARED, 02775);
        own(job + "/sub", USER, SHARED, 02775);
        own(job + "/a.mp4", USER, SHARED, 0644);
        own(job + "/sub/x.mp4", USER, SHARED, 0644);
        // Open to everyone, so a job that followed a link here would be able to write, and the
        // snapshot would show it.
        own(other, OTHER, SHARED, 0777);
        bool mounted = false;
        // With the work directory on another volume, a plain rename cannot bring the new file
        // over; it has to be copied to a temporary name beside the original. The mount comes
        // before the folders below are made, because it would hide them.
        if (c.work_on_tmpfs) {
            mounted = ::mount("none", data.c_str(), "tmpfs", 0, "size=256m,mode=0700") == 0;
            ASSERT_TRUE(mounted) << "no tmpfs could be mounted: " << std::strerror(errno);
        }
        // The job gets `data` as TMPDIR, and the "work" trigger watches `workbase` for kl_ names,
        // so this path has to be the one where the job makes its work directories.
        std::string const app = data + "/klipsor-windows-dev", workbase = app + "/work", log_path = data + "/log.txt";
        fs::create_directories(workbase);
        // Root made these folders and own() is not recursive, so each level is handed over by
        // itself.
        for (auto const& d : {data, app, workbase}) own(d, USER, USER, 0700);
        ::setenv("JOB", job.c_str(), 1);
        ::setenv("HOME_DIR", home.c_str(), 1);
        ::setenv("ELSE", other.c_str(), 1);
        // Runs a script as the other account; the quoted names in it are expanded by the shell
        // from the environment set above. A script that fails would leave the case without its
        // move, so its exit status is checked.
        auto const attack = [&](std::string const& script) {
            Launch l;
            l.argv = as(OTHER, {"/bin/sh", "-c", script});
            Captured const r = run_captured(l, 30s);
            EXPECT_EQ(r.exit_status, 0) << script << "\n" << r.err;
        };
        if (!c.before.empty()) attack(c.before);
        for (auto const& f : {home + "/bashrc", home + "/vids/x.mp4"}) {
            struct stat st {};
            ASSERT_EQ(::stat(f.c_str(), &st), 0);
            // The access time comes first in this pair: it goes back 86400 s, one day, while the
            // modification time keeps its value.
            struct timespec const times[2] = {{st.st_mtim.tv_sec - 86400, 0}, st.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
        }
        // Taken after the early moves and the change of times, so that any later difference arose
        // after this point.
        OutsideFiles const before = outside(base, {job, data});

        // The watch is in place before the job starts, otherwise a quick job could create the name
        // unseen. Non-blocking reads keep the loop below from hanging.
        int const fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The temporary name may come into being as a new file or by a rename within one volume,
        // so both events are watched.
        if (c.trigger == "temp") inotify_add_watch(fd, job.c_str(), IN_CREATE | IN_MOVED_TO);
        if (c.trigger == "work") inotify_add_watch(fd, workbase.c_str(), IN_CREATE);
        Launch l;
        // setpriv replaces itself with the job, so the pid used for the signals below is that of
        // kl_job.
        l.argv = as(USER, {KL_JOB_PATH, job, c.mode, "1", "1", "ultrafast"});
        l.env_set = {{"TMPDIR", data}, {"KL_LOG", log_path}};
        auto proc = Process::start(l);
        ASSERT_TRUE(proc);
        // Without a trigger there is nothing to wait for, and the loop only waits for the job to
        // end.
        bool held = c.trigger.empty();
        auto const deadline = std::chrono::steady_clock::now() + 120s;
        alignas(inotify_event) char buf[4096];
        while (!proc->has_exited() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // The short timeout lets the loop look at the job's exit and the deadline even when no
            // event comes.
            if (held || poll(&p, 1, 20) <= 0) {
                if (held) std::this_thread::sleep_for(20ms);
                continue;
            }
            ssize_t const n = read(fd, buf, sizeof buf);
            // One read may return several events of different lengths. The loop stops at the first
            // match, so the moves are made once.
            for (char* at = buf; n > 0 && at < buf + n && !held;) {
                auto const* ev = reinterpret_cast<inotify_event const*>(at);
                // Each record is the header plus `len` bytes of name. The step is taken before the
                // `continue` below, so a name that does not match cannot be read again and again.
                at += sizeof(inotify_event) + ev->len;
                std::string const name = ev->len ? ev->name : "";
                if (c.trigger == "temp" ? name != ".klnew_a.mp4" : !name.starts_with("kl_")) continue;
                ::kill(proc->pid(), SIGSTOP);
                // SIGSTOP takes effect a little after kill returns, so the moves wait until the
                // kernel reports the job as stopped.
                EXPECT_TRUE(test::wait_until([&] { return stopped(proc->pid()); }, 10s));
                attack(c.during);
                ::kill(proc->pid(), SIGCONT);
                held = true;
            }
        }
        ::close(fd);
        // Noted before the SIGKILL, which would make a hung job look finished; the kill then lets
        // wait() return.
        bool const ended = proc->has_exited();
        if (!ended) ::kill(proc->pid(), SIGKILL);
        int const status = proc->wait();
        EXPECT_TRUE(ended) << "the job did not end";
        // Refusing a file is not a failure of the job: it is expected to end with 0 in every case.
        EXPECT_EQ(status, 0);
        // If the awaited name never appeared, the moves were not made and the case has proved
        // nothing.
        EXPECT_TRUE(held) << "the job was never held where the other account acts";

        EXPECT_EQ(outside(base, {job, data}), before) << "something outside the job folder was read or changed";
        for (auto const& [rel, left] : c.left) {
            SCOPED_TRACE(rel);
            std::string const p = job + "/" + rel;
            // symlink_status looks at the entry itself, so a dangling link counts as present.
            bool const there = fs::exists(fs::symlink_status(p));
            if (left == Left::absent) {
                EXPECT_FALSE(there);
                continue;
            }
            EXPECT_TRUE(there);
            if (!there) continue;
            bool const same = test::read_file(p) == clip;
            FileInfo const info = file_info(p);
            bool const compressed = !fs::is_symlink(p) && info.size < clip.size() && std::abs(info.duration - 2.0) < 0.1;
            if (left == Left::untouched) EXPECT_TRUE(same);
            if (left == Left::compressed) EXPECT_TRUE(compressed);
            if (left == Left::either) EXPECT_TRUE(same || compressed);
        }
        std::string const logged = test::read_file(log_path);
        if (!c.logged.empty()) EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        if (HasFailure()) std::printf("%s\n", logged.c_str());

        // A mount point cannot be removed, so it is detached first; MNT_DETACH succeeds even while
        // something still uses the volume.
        if (mounted) ::umount2(data.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(base, ec);
    }
}
} // namespace klipsor

namespace klipsor {
TEST_F(LocalUsers, AMountPointOnTheWayToTheKeptPlaceIsNotEntered) {
    // Another volume mounted where the backup folder would be: the original must not leave for it.
    std::string const job = path("Видео");
    fs::create_directories(job + "/_ORIG");
    fs::create_directories(job + "/A");
    // The path stays the same but now belongs to another volume, so a check for links alone would
    // not notice it.
    ASSERT_EQ(::mount("none", (job + "/_ORIG").c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
    std::string const clip = test::read_file(clips().high);
    test::write_file(job + "/A/a.mp4", clip);
    worker(job, "orig", 2, 1.0, "ultrafast", false);
    JobState const s = state();
    std::vector<std::string> on_the_mount;
    // Listed while the volume is still mounted, as afterwards the path shows the empty folder
    // beneath. The unmount comes before the checks, so a failed ASSERT cannot leave the mount
    // behind.
    for (auto const& e : fs::recursive_directory_iterator(job + "/_ORIG")) on_the_mount.push_back(e.path().string());
    ::umount2((job + "/_ORIG").c_str(), MNT_DETACH);
    EXPECT_TRUE(on_the_mount.empty());
    EXPECT_EQ(test::read_file(job + "/A/a.mp4"), clip);
    ASSERT_TRUE(entry(s, "a.mp4"));
    // The file is expected to be reported as skipped, with the reason, rather than as an error.
    EXPECT_EQ(entry(s, "a.mp4")->status, "пропуск");
    EXPECT_EQ(entry(s, "a.mp4")->detail, "папка _ORIG — ссылка, не папка или другой том: файл не тронут");
    EXPECT_NE(log().find("другой том (точка монтирования): " + job + "/_ORIG"), std::string::npos) << log();
}
} // namespace klipsor
