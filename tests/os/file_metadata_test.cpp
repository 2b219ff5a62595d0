#include "os/file_metadata.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "os/paths.hpp"
#include "plain_user.hpp"
#include "test_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace klipsor {
namespace {
class FileMetadata : public test::TempDirTest {};
} // namespace

TEST_F(FileMetadata, AnIdentityFollowsTheFileNotItsName) {
    std::string const a = path("a.mp4"), b = path("b.mp4");
    test::write_file(a, "ORIGINAL");
    auto const first = file_identity(to_native(a));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size_bytes, 8u);
    EXPECT_TRUE(same_file(to_native(a), *first));

    std::filesystem::rename(to_native(a), to_native(b));  // the same file under another name
    EXPECT_TRUE(same_file(to_native(b), *first));
    EXPECT_FALSE(same_file(to_native(a), *first));        // nothing there any more

    test::write_file(a, "ORIGINAL");                       // same name, same bytes, another file
    EXPECT_FALSE(same_file(to_native(a), *first));
    test::write_file(b, "ORIGINAL, LONGER");              // the same file, grown
    EXPECT_FALSE(same_file(to_native(b), *first));

    // A directory or nothing has no identity.
    EXPECT_FALSE(file_identity(to_native(dir)));
    EXPECT_FALSE(file_identity(to_native(path("missing"))));
}

TEST_F(FileMetadata, LinksAreToldFromFiles) {
    std::string const target = path("target.mp4"), link = path("link.mp4");
    test::write_file(target, "VIDEO");
    std::error_code ec;
    std::filesystem::create_symlink(to_native(target), to_native(link), ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    EXPECT_TRUE(is_link(to_native(link)));
    EXPECT_FALSE(is_link(to_native(target)));
    EXPECT_FALSE(is_link(to_native(path("missing"))));
    EXPECT_FALSE(file_identity(to_native(link)));  // a link is not the file it points to
}

TEST_F(FileMetadata, AFileThatWouldBeMoreOpenThanTheOriginalIsNotPrivateEnough) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no permission bits to compare";
#else
    // A file of another user, readable by everyone: its owner cannot be given to ours, which
    // with the same bits would then open the content to another owner and group.
    std::string foreign = "/etc/passwd";
    if (::geteuid() == 0) {  // root's own: one given to nobody
        foreign = path("foreign.mp4");
        test::write_file(foreign, "FOREIGN");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(foreign.c_str(), 0644), 0);
    }
    std::string const mine = path("new.mp4");
    test::write_file(mine, "NEW");
    test::AsPlainUser const plain;  // root may give any file any owner
    ASSERT_TRUE(plain.ok());
    AttributesCopied const copied = copy_attributes(foreign, mine);
    EXPECT_FALSE(copied.private_enough);
    EXPECT_NE(copied.problems.find("владелец"), std::string::npos) << copied.problems;

    // Our own file: every attribute is given and the result is private enough.
    std::string const own = path("own.mp4");
    test::write_file(own, "ORIGINAL");
    std::filesystem::permissions(to_native(own), std::filesystem::perms::owner_read);
    AttributesCopied const same = copy_attributes(own, mine);
    EXPECT_TRUE(same.private_enough);
    EXPECT_EQ(same.problems, "");
    EXPECT_EQ(std::filesystem::status(to_native(mine)).permissions(), std::filesystem::perms::owner_read);
#endif
}
} // namespace klipsor
