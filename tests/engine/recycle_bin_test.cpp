/*
 * Checks where an original ends up when its file is replaced in mode trash, on drives with and
 * without a usable recycle bin. Each test runs a replacement through the fixture's helper, then
 * compares the place it reports and searches the log, where an attempt to use the bin leaves a
 * line. The Windows tests map a folder as a drive of a chosen kind and have to unmap it before
 * they end.
 */
#include "engine/recycle_bin.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/settings.hpp"
#include "engine/replace.hpp"
#include "engine_fixture.hpp"
#include "fs_links.hpp"
#include "os/drive_type.hpp"
#include "os/paths.hpp"

namespace klipsor {
namespace {
namespace fs = std::filesystem;

class RecycleBin : public test::EngineTest {
protected:
    // Replaces `rel` below `job` in mode trash and answers where its original went.
    KeptIn replace_in_trash_mode(std::string const& job, std::string const& rel) {
        // The output waits in a work directory beside the job, and the two files differ in
        // content, so a later read tells which of them stands at a path.
        std::string const work = path("kl_work"), output = join_path(work, "out.mp4"), original = test::nested(job, rel);
        fs::create_directories(to_native(work));
        fs::create_directories(to_native(dir_name(original)));
        test::write_file(output, "NEW");
        test::write_file(original, "ORIGINAL");
        // Starting from nowhere makes a replacement that never reports a place fail the callers'
        // comparison.
        KeptIn kept = KeptIn::nowhere;
        // The identity is taken after the original is written, so it describes the very file to be
        // replaced.
        EXPECT_EQ(replace_original(job, "trash", original, file_identity(to_native(original)), output, work, &kept),
                  Replaced::done);
        EXPECT_EQ(test::read_file(original), "NEW");
        return kept;
    }
};
} // namespace

TEST_F(RecycleBin, WithoutARecycleBinTheOriginalGoesToTheTrashFolderAndNoBinIsAskedFor) {
    if (IS_WINDOWS) GTEST_SKIP() << "Windows has a recycle bin; the drive kinds are tested below";
    EXPECT_EQ(why_no_recycle_bin(dir), "на этой системе нет Корзины");
    EXPECT_EQ(replace_in_trash_mode(path("job"), "a.mp4"), KeptIn::trash_folder);
    EXPECT_EQ(test::read_file(test::nested(path("job"), "_TRASH_Клипсор/a.mp4")), "ORIGINAL");
    EXPECT_EQ(log().find("в Корзину"), std::string::npos);
}

// A removable, network or optical drive has no recycle bin: the shell's send-to-bin would delete
// the original for good and still report success. Wine tells the kind from its registry.
TEST_F(RecycleBin, OnlyALocalFixedDriveSendsOriginalsToTheBin) {
    if (!IS_WINDOWS) GTEST_SKIP() << "drive kinds exist only on Windows";
    struct Case {
        std::string wine_kind;
        DriveKind kind;
    };
    std::vector<Case> const cases = {
        {"floppy", DriveKind::removable},
        {"network", DriveKind::network},
        {"cdrom", DriveKind::cdrom},
        {"hd", DriveKind::fixed},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.wine_kind);
        std::string const disk = path("disk_" + c.wine_kind);
        fs::create_directories(to_native(disk));
        std::string drive;
        std::string const why = test::map_drive_of_kind(disk, c.wine_kind, drive);
        // The skip returns from the whole test, so the kinds after this one are not tried either.
        if (!why.empty()) GTEST_SKIP() << why;
        std::string const job = drive + "\\Видео";
        EXPECT_EQ(drive_kind(job), c.kind);
        // Emptied for each kind, so that the search below sees only this replacement's lines.
        test::write_file(KL_LOG, "");
        KeptIn const kept = replace_in_trash_mode(job, "A\\a.mp4");
        std::string const log = this->log();
        test::unmap_drive_of_kind(drive);
        if (c.kind == DriveKind::fixed) {
            EXPECT_EQ(why_no_recycle_bin(disk), "");
            // The bin's child was asked; Wine's stub PowerShell keeps the file, so the trash folder
            // takes it after all.
            EXPECT_NE(log.find("в Корзину: 'a.mp4'"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("в Корзину"), std::string::npos) << log;
        }
        // The place is the same for all four kinds; only the log tells whether the bin was tried
        // first.
        EXPECT_EQ(kept, KeptIn::trash_folder);
        // The drive is unmapped by now, so the file is read through the folder behind it.
        EXPECT_EQ(test::read_file(test::nested(disk, "Видео/_TRASH_Клипсор/A/a.mp4")), "ORIGINAL");
    }
}
TEST_F(RecycleBin, AFixedDriveWhoseBinDeletesAtOnceKeepsItsOriginalsInTheTrashFolder) {
    if (!IS_WINDOWS) GTEST_SKIP() << "the recycle bin exists only on Windows";
    std::string const disk = path("disk");
    fs::create_directories(to_native(disk));
    std::string drive;
    std::string const why = test::map_drive_of_kind(disk, "hd", drive);
    if (!why.empty()) GTEST_SKIP() << why;
    std::string const set = test::set_bin_deletes_at_once(drive, true);
    // Nothing unmaps the drive by itself, so it must be done before the skip returns.
    if (!set.empty()) {
        test::unmap_drive_of_kind(drive);
        GTEST_SKIP() << set;
    }
    std::string const job = drive + "\\Видео";
    // Asked while the setting is on, and again after it is put back: the second, empty answer
    // shows that the first came from the setting and not from the drive's kind.
    std::string const reason = why_no_recycle_bin(job);
    KeptIn const kept = replace_in_trash_mode(job, "a.mp4");
    std::string const log = this->log();
    test::set_bin_deletes_at_once(drive, false);
    std::string const after = why_no_recycle_bin(job);
    test::unmap_drive_of_kind(drive);
    EXPECT_EQ(reason, "Корзина этого диска настроена удалять файлы сразу");
    EXPECT_EQ(after, "");
    EXPECT_EQ(log.find("в Корзину"), std::string::npos) << log;
    EXPECT_EQ(kept, KeptIn::trash_folder);
}
} // namespace klipsor
