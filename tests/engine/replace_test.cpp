#include "engine/replace.hpp"

#include <gtest/gtest.h>

#include "core/job_state.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "engine_fixture.hpp"
#include "fs_links.hpp"

namespace klipsor {
namespace {
class Replace : public test::EngineTest {
protected:
    std::string job;      // the job folder
    std::string work;     // a work directory with the output in it
    std::string output;
    void SetUp() override {
        EngineTest::SetUp();
        job = path("Видео");
        work = path("kl_work");
        std::filesystem::create_directories(to_native(join_path(job, join_path("A", "B"))));
        std::filesystem::create_directories(to_native(work));
        output = join_path(work, "out.mp4");
        test::write_file(output, "NEW");
    }
    std::string at(std::string const& rel) const { return test::nested(job, rel); }
    bool exists(std::string const& rel) const { return std::filesystem::exists(to_native(at(rel))); }
};
} // namespace

TEST_F(Replace, EachModeLeavesTheNewFileInPlaceAndTheOriginalWhereItBelongs) {
    struct Case { std::string mode; std::string file; std::string kept; };
    std::vector<Case> const cases = {
        {"trash", "top.mp4", "_TRASH_Клипсор/top.mp4"},      // no recycle bin here: the trash folder
        {"trash", "A/B/deep.mp4", "_TRASH_Клипсор/A/B/deep.mp4"},
        {"orig", "top.mp4", "_ORIG/top.mp4"},
        {"orig", "A/B/deep 'x'.mp4", "_ORIG/A/B/deep 'x'.mp4"},
        {"overwrite", "top.mp4", ""},
        {"", "A/plain.mp4", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.file);
        std::filesystem::remove_all(to_native(join_path(job, "_ORIG")));
        std::filesystem::remove_all(to_native(join_path(job, "_TRASH_Клипсор")));
        std::filesystem::create_directories(to_native(work));
        test::write_file(output, "NEW");
        test::write_file(at(c.file), "ORIGINAL");
        EXPECT_EQ(replace_original(job, c.mode, at(c.file), output, work), Replaced::done);
        EXPECT_EQ(test::read_file(at(c.file)), "NEW");
        if (!c.kept.empty()) EXPECT_EQ(test::read_file(at(c.kept)), "ORIGINAL");
        else {
            EXPECT_FALSE(exists("_ORIG"));
            EXPECT_FALSE(exists("_TRASH_Клипсор"));
        }
        EXPECT_FALSE(std::filesystem::exists(to_native(join_path(dir_name(at(c.file)), ".klnew_" + base_name(at(c.file))))));
        EXPECT_FALSE(std::filesystem::exists(to_native(work)));
        std::scoped_lock lock(LOCK);
        EXPECT_EQ(STATE.phase, "замена");
    }
}

TEST_F(Replace, AFileAlreadyAtTheBackupPlaceIsKeptAndAStaleTemporaryIsReplaced) {
    test::write_file(at("clip.mp4"), "SECOND ORIGINAL");
    std::filesystem::create_directories(to_native(join_path(job, "_ORIG")));
    test::write_file(at("_ORIG/clip.mp4"), "FIRST ORIGINAL");
    test::write_file(at("_ORIG/clip (2).mp4"), "ANOTHER");
    test::write_file(at(".klnew_clip.mp4"), "LEFT BY AN EARLIER JOB");
    EXPECT_EQ(replace_original(job, "orig", at("clip.mp4"), output, work), Replaced::done);
    EXPECT_EQ(test::read_file(at("clip.mp4")), "NEW");
    EXPECT_EQ(test::read_file(at("_ORIG/clip.mp4")), "FIRST ORIGINAL");
    EXPECT_EQ(test::read_file(at("_ORIG/clip (2).mp4")), "ANOTHER");
    EXPECT_EQ(test::read_file(at("_ORIG/clip (3).mp4")), "SECOND ORIGINAL");
    EXPECT_FALSE(exists(".klnew_clip.mp4"));
}

TEST_F(Replace, AFailureKeepsTheOriginalRemovesTheTemporaryAndIsLogged) {
    test::write_file(at("clip.mp4"), "ORIGINAL");
    std::filesystem::remove(to_native(output));  // the output vanished
    EXPECT_EQ(replace_original(job, "orig", at("clip.mp4"), output, work), Replaced::failed);
    EXPECT_EQ(test::read_file(at("clip.mp4")), "ORIGINAL");
    EXPECT_FALSE(exists(".klnew_clip.mp4"));
    EXPECT_FALSE(std::filesystem::exists(to_native(work)));
    EXPECT_NE(log().find("] замена не удалась 'clip.mp4': "), std::string::npos) << log();

    // The backup folder cannot be made (a file is in the way): the original stays, nothing is lost.
    std::filesystem::create_directories(to_native(work));
    test::write_file(output, "NEW");
    test::write_file(at("_ORIG"), "a file named like the backup folder");
    EXPECT_EQ(replace_original(job, "orig", at("clip.mp4"), output, work), Replaced::failed);
    EXPECT_EQ(test::read_file(at("clip.mp4")), "ORIGINAL");
    EXPECT_FALSE(exists(".klnew_clip.mp4"));
}

TEST_F(Replace, NothingIsTouchedOnceTheShutdownHasBegun) {
    test::write_file(at("clip.mp4"), "ORIGINAL");
    graceful_shutdown();
    EXPECT_EQ(replace_original(job, "overwrite", at("clip.mp4"), output, work), Replaced::refused);
    EXPECT_EQ(test::read_file(at("clip.mp4")), "ORIGINAL");
}

TEST_F(Replace, WithoutARecycleBinTheFileStaysAndTrashModeUsesTheTrashFolder) {
    // Linux has no recycle bin; Wine's PowerShell is a stub that ends with status 0 and does
    // nothing, so the file is still there and the answer is false all the same.
    test::write_file(at("clip.mp4"), "ORIGINAL");
    EXPECT_FALSE(move_to_trash(at("clip.mp4")));
    EXPECT_EQ(test::read_file(at("clip.mp4")), "ORIGINAL");
}

TEST(ReplacePieces, TrashScriptAndRelativeDirectories) {
    std::string const s = trash_script();
    EXPECT_NE(s.find("[Console]::OutputEncoding"), std::string::npos);
    EXPECT_NE(s.find("Add-Type -AssemblyName Microsoft.VisualBasic"), std::string::npos);
    EXPECT_NE(s.find("DeleteFile($env:KL_TRASH_PATH, [Microsoft.VisualBasic.FileIO.UIOption]::OnlyErrorDialogs, "
                     "[Microsoft.VisualBasic.FileIO.RecycleOption]::SendToRecycleBin)"),
              std::string::npos);
    EXPECT_EQ(s.find('\n'), std::string::npos);
    std::string const sep(1, PATH_SEP);
    EXPECT_EQ(relative_dir("job", join_path("job", "a.mp4")), ".");
    EXPECT_EQ(relative_dir("job" + sep, join_path("job", "a.mp4")), ".");
    EXPECT_EQ(relative_dir("job", join_path(join_path(join_path("job", "A"), "B"), "a.mp4")), "A" + sep + "B");
}
#ifdef _WIN32
TEST_F(Replace, AJobOnABareDriveKeepsTheOriginalBelowTheDrivesRoot) {
    test::DriveInScope const q(job, "A");  // "Q:" alone would mean Q:\A
    if (!q.why.empty()) GTEST_SKIP() << q.why;
    test::write_file(at("A/B/deep.mp4"), "ORIGINAL");
    EXPECT_EQ(replace_original(q.drive, "orig", q.drive + "\\A\\B\\deep.mp4", output, work), Replaced::done);
    EXPECT_EQ(test::read_file(at("A/B/deep.mp4")), "NEW");
    EXPECT_EQ(test::read_file(at("_ORIG/A/B/deep.mp4")), "ORIGINAL");
    EXPECT_EQ(relative_dir("D:", "D:\\A\\a.mp4"), "A");
}
#endif
} // namespace klipsor
