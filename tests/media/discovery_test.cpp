#include "media/discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "os/paths.hpp"
#include "core/settings.hpp"
#include "fs_links.hpp"
#include "plain_user.hpp"
#include "test_support.hpp"

namespace klipsor {
namespace {
class Discovery : public test::TempDirTest {
protected:
    // Creates a file (and its folders) at a path relative to the test folder, "/" as separator.
    void file(std::string const& rel) {
        std::string const p = full(rel);
        std::filesystem::create_directories(to_native(dir_name(p)));
        test::write_file(p, "x");
    }
    std::string full(std::string const& rel) const { return test::nested(dir, rel); }
};
} // namespace

TEST_F(Discovery, TakesVideosByExtensionAndSkipsOurOwnTreesAndPrefixes) {
    // Windows folds case in names, so no two names here differ only in case but for "_orig".
    if (PATH_SEP == '/') file("_orig/kept.mp4");
    for (auto const* f : {"clip.MP4", "Kino.Mp4", "a.mkv", "b.m2ts", "c.MPEG", "d.wmv", "e.mts", "f.avi", "g.mpg", "h.m4v",
                          "i.mov", ".klnew_x.mp4", "clip.mp4.part", "clip.mp4~", "notes.txt", "._clip.mp4",
                          ".kltmp_clip.mp4", "x.mp4/inner.mp4", "_ORIG/old.mp4", "_ORIG/deep/old.mp4",
                          "_TRASH_Клипсор/t.mp4", "Family_ORIGINALS/f.mp4", "Old Video Previews/p.mp4",
                          "sub/Видео «1».mp4"})
        file(f);
    std::vector<std::string> want = {
        full(".klnew_x.mp4"), full("Kino.Mp4"), full("_orig/kept.mp4"), full("a.mkv"), full("b.m2ts"), full("c.MPEG"),
        full("clip.MP4"), full("d.wmv"), full("e.mts"), full("f.avi"), full("g.mpg"), full("h.m4v"), full("i.mov"),
        full("sub/Видео «1».mp4"), full("x.mp4/inner.mp4"),
    };
    if (PATH_SEP != '/') want.erase(want.begin() + 2);
    EXPECT_EQ(collect(dir), want);
}

TEST_F(Discovery, SortsByCodePointAndKeepsTheFolderAsGiven) {
    for (auto const* f : {"V/B.mp4", "V/a.mp4", "V/sub.mp4", "V/sub/x.mp4", "V/_x.mp4", "V/я.mp4", "V/z.mp4"}) file(f);
    std::string const sep(1, PATH_SEP);
    std::vector<std::string> const want = {"B.mp4", "_x.mp4", "a.mp4", "sub.mp4", "sub" + sep + "x.mp4", "z.mp4", "я.mp4"};
    // A folder given with a trailing separator keeps it, and no separator is doubled.
    std::string const given = full("V") + sep;
    auto const got = collect(given);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], given + want[i]);
}

TEST_F(Discovery, ExcludedOrMissingFoldersGiveNothing) {
    file("Archive_ORIGINALS/a.mp4");
    file("Video Previews/Summer/b.mp4");
    EXPECT_TRUE(collect(full("Archive_ORIGINALS")).empty());
    EXPECT_TRUE(collect(full("Video Previews/Summer")).empty());
    EXPECT_TRUE(collect(full("missing")).empty());
    EXPECT_TRUE(collect("").empty());
}

// Links made in a test are removed before the test folder is, whatever the test's outcome.
struct Links {
    std::vector<std::string> made;
    std::string make(std::string const& link, std::string const& target) {
        made.push_back(link);  // also when reported failed: a link may be there all the same
        return test::make_dir_link(link, target);
    }
    ~Links() {
        for (auto const& l : made) test::remove_link(l);
    }
};

TEST_F(Discovery, TheListingHoldsExactlyTheFilesInsideWhateverLinksTheTreeHolds) {
    file("inside/a.mp4");
    file("inside/sub/b.mp4");
    file("outside/x.mp4");
    std::vector<std::string> const want = {full("inside/a.mp4"), full("inside/sub/b.mp4")};
    struct Case { char const* link; std::string target; };
    // A loop up the tree (named like a video, which a link to a folder is not), a relative link
    // to a folder beside the tree, an absolute one to the same folder.
    std::vector<Case> const cases = {{"inside/sub/up.mp4", ".."}, {"inside/out", ".." + std::string(1, PATH_SEP) + "outside"},
                                     {"inside/abs", full("outside")}};
    Links links;
    for (auto const& c : cases) ASSERT_EQ(links.make(full(c.link), c.target), "") << c.link;
    EXPECT_EQ(collect(full("inside")), want);
}

#ifdef _WIN32
TEST_F(Discovery, AJunctionIsNotWalked) {
    file("inside/a.mp4");
    file("outside/x.mp4");
    std::string const why = test::make_junction(full("inside/j"), full("outside"));
    if (!why.empty()) GTEST_SKIP() << "no junction here (Wine 8 refuses FSCTL_SET_REPARSE_POINT): " << why;
    std::vector<std::string> const got = collect(full("inside"));
    test::remove_link(full("inside/j"));
    EXPECT_EQ(got, std::vector<std::string>{full("inside/a.mp4")});
}

TEST_F(Discovery, ABareDriveIsItsRoot) {
    // To the file system "Q:" alone is the drive's current directory; the listing must show the
    // drive's root, the place its paths name.
    file("a.mp4");
    file("sub/b.mp4");
    test::DriveInScope const q(dir, "sub");
    if (!q.why.empty()) GTEST_SKIP() << q.why;
    EXPECT_EQ(collect(q.drive), (std::vector<std::string>{q.drive + "\\a.mp4", q.drive + "\\sub\\b.mp4"}));
    EXPECT_EQ(folder_path(q.drive), q.drive + "\\");
}

TEST_F(Discovery, ANameWithAnUnpairedSurrogateIsPassedOverAndTheRestListed) {
    file("a.mp4");
    file("sub/b.mp4");
    std::wstring bad = to_native(full("sub")).wstring() + L"\\x";
    bad += static_cast<wchar_t>(0xD800);
    bad += L".mp4";
    std::ofstream(std::filesystem::path(bad)).put('x');
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(bad), ec))
        GTEST_SKIP() << "this file system cannot name a file with an unpaired surrogate (Wine keeps names in UTF-8)";
    std::string const saved_log = KL_LOG;
    KL_LOG = path("server.log");
    std::vector<std::string> const got = collect(dir);
    KL_LOG = saved_log;
    std::filesystem::remove(std::filesystem::path(bad), ec);
    EXPECT_EQ(got, (std::vector<std::string>{full("a.mp4"), full("sub/b.mp4")}));
    std::string const log = test::read_file(path("server.log"));
    EXPECT_NE(log.find("UTF-8: 1 "), std::string::npos) << log;
}
#else
TEST_F(Discovery, LinksToFilesAreTakenAndUnreadableDirectoriesArePassedOver) {
    file("locked/b.mp4");
    file("top.mp4");
    std::filesystem::create_symlink(to_native(full("top.mp4")), to_native(full("file-link.mp4")));
    std::filesystem::permissions(to_native(full("locked")), std::filesystem::perms::none);
    std::vector<std::string> got;
    {
        test::AsPlainUser const plain;  // root would read every directory
        ASSERT_TRUE(plain.ok());
        got = collect(dir);
    }
    std::filesystem::permissions(to_native(full("locked")), std::filesystem::perms::owner_all);
    EXPECT_EQ(got, (std::vector<std::string>{full("file-link.mp4"), full("top.mp4")}));
}

// Runs collect(folder) in a child process of its own mount namespace, with `source` bound onto
// `target` there; the paths come back one a line. Nothing is mounted outside that child.
// Returns false, with the reason, when this machine allows no such namespace.
bool collect_with_bind_mount(std::string const& source, std::string const& target, std::string const& folder,
                             std::vector<std::string>& got, std::string& why) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    uid_t const uid = ::geteuid();
    gid_t const gid = ::getegid();
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        auto const fail = [&](char const* what) {
            std::string const text = std::string("!") + what + ": " + std::strerror(errno);
            [[maybe_unused]] auto n = ::write(fds[1], text.data(), text.size());
            ::_exit(1);
        };
        auto const put = [&](char const* file, std::string const& text) {
            int const fd = ::open(file, O_WRONLY);
            bool const ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) ::close(fd);
            return ok;
        };
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail("unshare");
        put("/proc/self/setgroups", "deny");
        if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            fail("id maps");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private mounts");
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind mount");
        std::string text;
        for (auto const& p : collect(folder)) text += p + "\n";
        [[maybe_unused]] auto n = ::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (text.starts_with("!")) {
        why = text.substr(1);
        return false;
    }
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) got.push_back(text.substr(at, end - at));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Discovery, AMountPointIsNotWalked) {
    // A bind mount of the tree's own parent inside it: a loop that no link test sees.
    file("inside/a.mp4");
    file("outside/x.mp4");
    std::filesystem::create_directories(to_native(full("inside/mnt")));
    std::vector<std::string> got;
    std::string why;
    if (!collect_with_bind_mount(dir, full("inside/mnt"), full("inside"), got, why))
        GTEST_SKIP() << "no mount namespace here: " << why;
    EXPECT_EQ(got, std::vector<std::string>{full("inside/a.mp4")});
}

TEST_F(Discovery, ANamedPipeIsListedByItsName) {
    // Listing reads names only; the pipe is measured later, and never waited on (mp4 reader).
    ASSERT_EQ(::mkfifo(path("pipe.mp4").c_str(), 0600), 0);
    EXPECT_EQ(collect(dir), std::vector<std::string>{path("pipe.mp4")});
}
#endif
} // namespace klipsor
