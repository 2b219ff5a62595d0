#include "media/discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "core/paths.hpp"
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

#ifndef _WIN32
TEST_F(Discovery, LinksToDirectoriesAreNotWalkedAndUnreadableDirectoriesArePassedOver) {
    file("real/a.mp4");
    file("locked/b.mp4");
    file("top.mp4");
    std::filesystem::create_directory_symlink(to_native(full("real")), to_native(full("link.mp4")));
    std::filesystem::create_symlink(to_native(full("top.mp4")), to_native(full("file-link.mp4")));
    std::filesystem::permissions(to_native(full("locked")), std::filesystem::perms::none);
    auto const got = collect(dir);
    std::filesystem::permissions(to_native(full("locked")), std::filesystem::perms::owner_all);
    // As root every directory is readable, so only check what does not depend on that.
    EXPECT_NE(std::find(got.begin(), got.end(), full("real/a.mp4")), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), full("file-link.mp4")), got.end());
    EXPECT_EQ(std::find(got.begin(), got.end(), full("link.mp4")), got.end());
    for (auto const& p : got) EXPECT_EQ(p.find("link.mp4" + std::string(1, PATH_SEP)), std::string::npos) << p;
    // Root reads every directory; only another user sees the locked one passed over.
    if (::geteuid() != 0) EXPECT_EQ(std::find(got.begin(), got.end(), full("locked/b.mp4")), got.end());
}
#endif
} // namespace klipsor
