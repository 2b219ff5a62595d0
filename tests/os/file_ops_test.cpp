#include "os/file_ops.hpp"

#include <gtest/gtest.h>

#include "os/file_metadata.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"
#include "fs_links.hpp"
#include "test_support.hpp"

namespace klipsor {
namespace {
class FileOps : public test::TempDirTest {};
} // namespace

TEST_F(FileOps, AFreeNameIsFoundBesideTakenOnesOrTheSearchEndsWithAReason) {
    test::write_file(path("clip.mp4"), "1");
    test::write_file(path("clip (2).mp4"), "2");
    EXPECT_EQ(free_name(path("other.mp4")), path("other.mp4"));
    EXPECT_EQ(free_name(path("clip.mp4")), path("clip (3).mp4"));
    test::write_file(path(".hidden"), "x");
    EXPECT_EQ(free_name(path(".hidden")), path(".hidden (2)"));

    // A taken name whose next candidate is too long for the file system: the search must end
    // there with the reason, rather than go on for ever or give a name no file can have.
    std::string const longest = std::string(251, 'n') + ".mp4";  // 255 bytes, the longest name
    test::write_file(path(longest), "taken");
    std::string error;
    EXPECT_EQ(free_name(path(longest), &error), "");
    EXPECT_NE(error.find(longest.substr(0, 251) + " (2).mp4"), std::string::npos) << error;
}

TEST_F(FileOps, ARemovedTreeIsGoneAndAMissingOneIsNoError) {
    std::string const tree = path("work");
    std::filesystem::create_directories(to_native(join_path(join_path(tree, "a"), "b")));
    test::write_file(join_path(tree, "out.mp4"), "x");
    EXPECT_FALSE(remove_tree(tree));
    EXPECT_FALSE(std::filesystem::exists(to_native(tree)));
    EXPECT_FALSE(remove_tree(tree));
    EXPECT_FALSE(remove_tree(""));
}

TEST_F(FileOps, ALinkInARemovedTreeGoesAsALinkAndWhatItNamesStays) {
    std::string const tree = path("work"), outside = path("outside"), link = join_path(path("work/a"), "link");
    std::filesystem::create_directories(to_native(path("work/a")));
    std::filesystem::create_directories(to_native(outside));
    test::write_file(join_path(tree, "out.mp4"), "x");
    test::write_file(join_path(outside, "keep.mp4"), "the user's");
    ASSERT_EQ(test::make_dir_link(link, outside), "");
    std::error_code const ec = remove_tree(tree);
    EXPECT_EQ(test::read_file(join_path(outside, "keep.mp4")), "the user's");
    // Wine cannot remove a Unix link through the Win32 calls: then the link alone is left.
    if (ec) {
        EXPECT_TRUE(is_link(to_native(link))) << ec.message();
        EXPECT_FALSE(std::filesystem::exists(to_native(join_path(tree, "out.mp4"))));
        test::remove_link(link);
        EXPECT_FALSE(remove_tree(tree));
    }
    EXPECT_FALSE(std::filesystem::exists(to_native(tree)));
}
} // namespace klipsor
