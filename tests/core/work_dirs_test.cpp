#include "core/work_dirs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "os/file_metadata.hpp"
#include "os/paths.hpp"
#include "fs_links.hpp"
#include "test_support.hpp"

namespace klipsor {
namespace {
namespace fs = std::filesystem;

class WorkDirs : public test::TempDirTest {
protected:
    std::string made(std::string const& name, std::string const& bytes) {
        std::string const d = path(name);
        fs::create_directories(to_native(d));
        test::write_file(join_path(d, "in.mp4"), bytes);
        return d;
    }
    bool there(std::string const& name) const { return fs::exists(to_native(path(name))); }
};
} // namespace

TEST_F(WorkDirs, ASweepRemovesOnlyTheDirectoriesOfEndedRuns) {
    std::string const live = make_live_dir(dir, "kl_");
    ASSERT_FALSE(live.empty());
    test::write_file(join_path(live, "in.mp4"), "being encoded");
    // A run that ended without cleaning up: its mark is there, but nobody holds it.
    made("kl_dead", "0123456789");
    test::write_file(join_path(path("kl_dead"), LIVE_MARK), "");
    made("kl_old_unmarked", "abcde");
    made("other", "not ours by name");
    std::string const outside = path("outside");
    made("outside", "reached only through a link");
    ASSERT_EQ(test::make_dir_link(path("kl_link"), outside), "");

    // A shared base (the temporary directory): a directory without a mark may be someone else's.
    Swept const shared = sweep_dead_dirs(dir, {"kl_"}, false);
    EXPECT_EQ(shared.dirs, 1);
    EXPECT_EQ(shared.bytes, 10u);
    EXPECT_FALSE(there("kl_dead"));
    EXPECT_TRUE(there("kl_old_unmarked"));

    // Our own work base: an unmarked one is a leftover too.
    Swept const own = sweep_dead_dirs(dir, {"kl_"}, true);
    EXPECT_EQ(own.dirs, 1);
    EXPECT_EQ(own.bytes, 5u);
    EXPECT_FALSE(there("kl_old_unmarked"));

    EXPECT_EQ(test::read_file(join_path(live, "in.mp4")), "being encoded");
    EXPECT_TRUE(there("other"));
    EXPECT_EQ(test::read_file(join_path(outside, "in.mp4")), "reached only through a link");
    EXPECT_TRUE(is_link(to_native(path("kl_link"))));
    test::remove_link(path("kl_link"));

    // Its owner removes it at the end, mark and all.
    EXPECT_TRUE(remove_live_dir(live));
    EXPECT_FALSE(fs::exists(to_native(live)));
    EXPECT_TRUE(remove_live_dir(live));  // already gone
}
} // namespace klipsor
