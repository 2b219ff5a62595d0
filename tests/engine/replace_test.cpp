/*
 * Checks on real files how a finished encode takes the place of its original, by comparing bytes,
 * file identity, metadata and leftovers afterwards. The fixture supplies a job folder and a
 * separate work directory holding an output; a test writes an original, takes its identity and
 * hands both, with the output, to replace_original. The identity must be taken before anything is
 * done to the original, since the replacement compares the file with it. A call that ends in done,
 * failed or changed removes the work directory, so a test that calls again rebuilds it and the
 * output first. A few tests go below that level and call keep_original, keep_and_replace and
 * drop_false_backup on folders opened through TreeDir.
 */
#include "engine/replace.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "core/job_state.hpp"
#include "media/discovery.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"
#include "engine_fixture.hpp"
#include "fs_links.hpp"
#include "plain_user.hpp"
#include "os/tree_files.hpp"

namespace klipsor {
namespace {
using namespace std::chrono_literals;
class Replace : public test::EngineTest {
protected:
    std::string job;      // the job folder
    std::string work;     // a work directory with the output in it
    // Lies inside work, so it disappears together with that directory; restoring one without the
    // other leaves the next call without an input.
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
    // Follows links, as std::filesystem::exists does: a link with a missing target counts as
    // absent here.
    bool exists(std::string const& rel) const { return std::filesystem::exists(to_native(at(rel))); }
    // Written directly in the argument list of replace_original, this describes the file as it
    // stands at that moment, so the file counts as unchanged. Tests about a changed original take
    // it earlier and hold on to the value.
    std::optional<FileIdentity> id(std::string const& rel) const { return file_identity(to_native(at(rel))); }
};
} // namespace

TEST_F(Replace, EachModeLeavesTheNewFileInPlaceAndTheOriginalWhereItBelongs) {
    // kept is the place below the job folder where the original must turn up. It is empty for the
    // modes that keep nothing, and then neither backup folder may exist at all. The last case
    // shows that an empty mode acts like overwrite.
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
        // Backup folders of earlier cases would break the overwrite cases, which expect neither of
        // them to exist.
        std::filesystem::remove_all(to_native(join_path(job, "_ORIG")));
        std::filesystem::remove_all(to_native(join_path(job, "_TRASH_Клипсор")));
        std::filesystem::create_directories(to_native(work));
        test::write_file(output, "NEW");
        // top.mp4 serves three cases and holds "NEW" after the first, so the original content has
        // to be put back before each call.
        test::write_file(at(c.file), "ORIGINAL");
        EXPECT_EQ(replace_original(job, c.mode, at(c.file), id(c.file), output, work), Replaced::done);
        EXPECT_EQ(test::read_file(at(c.file)), "NEW");
        if (!c.kept.empty()) EXPECT_EQ(test::read_file(at(c.kept)), "ORIGINAL");
        else {
            EXPECT_FALSE(exists("_ORIG"));
            EXPECT_FALSE(exists("_TRASH_Клипсор"));
        }
        // The temporary name sits beside the original with a prefix: for A/B/deep.mp4 it is
        // A/B/.klnew_deep.mp4. Being in the same folder, it can take the final name by a plain
        // rename.
        EXPECT_FALSE(std::filesystem::exists(to_native(join_path(dir_name(at(c.file)), ".klnew_" + base_name(at(c.file))))));
        EXPECT_FALSE(std::filesystem::exists(to_native(work)));
        // STATE is shared with the engine's threads and is read under LOCK. The guard lasts until
        // the end of this round, so no engine call that takes LOCK may be added below it.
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
    EXPECT_EQ(replace_original(job, "orig", at("clip.mp4"), id("clip.mp4"), output, work), Replaced::done);
    EXPECT_EQ(test::read_file(at("clip.mp4")), "NEW");
    EXPECT_EQ(test::read_file(at("_ORIG/clip.mp4")), "FIRST ORIGINAL");
    EXPECT_EQ(test::read_file(at("_ORIG/clip (2).mp4")), "ANOTHER");
    // clip.mp4 and clip (2).mp4 are both taken in _ORIG, so the search for a free name goes on to
    // (3). The number goes before the extension, which keeps the backup a playable .mp4 by name.
    EXPECT_EQ(test::read_file(at("_ORIG/clip (3).mp4")), "SECOND ORIGINAL");
    EXPECT_FALSE(exists(".klnew_clip.mp4"));
}

TEST_F(Replace, AFailureKeepsTheOriginalRemovesTheTemporaryAndIsLogged) {
    test::write_file(at("clip.mp4"), "ORIGINAL");
    std::filesystem::remove(to_native(output));  // the output vanished
    EXPECT_EQ(replace_original(job, "orig", at("clip.mp4"), id("clip.mp4"), output, work), Replaced::failed);
    EXPECT_EQ(test::read_file(at("clip.mp4")), "ORIGINAL");
    EXPECT_FALSE(exists(".klnew_clip.mp4"));
    // The work directory goes away on failure too; otherwise each failed file would leave its
    // encode behind on the disk.
    EXPECT_FALSE(std::filesystem::exists(to_native(work)));
    EXPECT_NE(log().find("] замена не удалась 'clip.mp4': "), std::string::npos) << log();

    // The backup folder cannot be made (a file is in the way): the original stays, nothing is lost.
    std::filesystem::create_directories(to_native(work));
    test::write_file(output, "NEW");
    // A file cannot be written over a directory, so this step also depends on the failure above
    // having left no _ORIG folder behind.
    test::write_file(at("_ORIG"), "a file named like the backup folder");
    EXPECT_EQ(replace_original(job, "orig", at("clip.mp4"), id("clip.mp4"), output, work), Replaced::failed);
    EXPECT_EQ(test::read_file(at("clip.mp4")), "ORIGINAL");
    EXPECT_FALSE(exists(".klnew_clip.mp4"));
}

TEST_F(Replace, NothingIsTouchedOnceTheShutdownHasBegun) {
    test::write_file(at("clip.mp4"), "ORIGINAL");
    graceful_shutdown();
    // The identity matches and the output exists, so the shutdown is the one reason left to turn
    // the call down. It has its own answer, refused, because nothing went wrong with the file
    // itself.
    EXPECT_EQ(replace_original(job, "overwrite", at("clip.mp4"), id("clip.mp4"), output, work), Replaced::refused);
    EXPECT_EQ(test::read_file(at("clip.mp4")), "ORIGINAL");
}

TEST_F(Replace, WithoutARecycleBinTheFileStaysAndTrashModeUsesTheTrashFolder) {
    // Linux has no recycle bin; Wine's PowerShell is a stub that ends with status 0 and does
    // nothing, so the file is still there and the answer is false all the same.
    test::write_file(at("clip.mp4"), "ORIGINAL");
    // This false is what sends trash mode to the job's own _TRASH_Клипсор folder, the place the
    // trash cases of the first test look in.
    EXPECT_FALSE(move_to_trash(at("clip.mp4")));
    EXPECT_EQ(test::read_file(at("clip.mp4")), "ORIGINAL");
}

TEST_F(Replace, AnOriginalChangedSinceItWasReadIsLeftAsTheUserLeftIt) {
    // What a user may do to a file while it is encoded; `left` is what the path must hold after.
    struct Change { std::string what; std::function<void(std::string const&)> make; std::optional<std::string> left; };
    // An empty `left` means that the path must stay absent: a file the user deleted may not come
    // back as the encoded version.
    std::vector<Change> const changes = {
        {"rewritten, same size",
         [](std::string const& p) {
             // Saved again with new content of the same size; written until the clock has moved on,
             // as it will have after a real encode.
             auto const before = file_identity(to_native(p));
             // "EDITED!!" has the same 8 bytes of length as "ORIGINAL", so the size gives nothing
             // away and the identity must differ in something else. Two writes close together can
             // get the same timestamp from a coarse file clock, hence the repeated writing.
             // ASSERT_TRUE returns from this lambda alone; the round goes on after it.
             ASSERT_TRUE(test::wait_until([&] {
                 test::write_file(p, "EDITED!!");
                 return file_identity(to_native(p)) != before;
             }, 10s));
         },
         "EDITED!!"},
        {"rewritten, other size", [](std::string const& p) { test::write_file(p, "A NEWER, LONGER VIDEO"); },
         "A NEWER, LONGER VIDEO"},
        {"deleted", [](std::string const& p) { std::filesystem::remove(to_native(p)); }, std::nullopt},
        {"replaced by a rename",
         [](std::string const& p) {
             // The new content is written under another name in the same folder and then renamed
             // over the clip, the way many programs save. The path stays the same while a
             // different file now stands behind it.
             test::write_file(p + ".part", "SAVED BY RENAME");
             std::filesystem::rename(to_native(p + ".part"), to_native(p));
         },
         "SAVED BY RENAME"},
    };
    // Three modes times four changes give twelve rounds, so the check of the identity is proved
    // for each mode and not just for the one that destroys the original.
    for (std::string const mode : {"trash", "orig", "overwrite"}) {
        for (auto const& c : changes) {
            SCOPED_TRACE(mode + " / " + c.what);
            std::filesystem::remove_all(to_native(job));
            std::filesystem::create_directories(to_native(job));
            std::filesystem::create_directories(to_native(work));
            test::write_file(output, "NEW");
            test::write_file(at("clip.mp4"), "ORIGINAL");
            // Taken before the change is made. Taken after it, the value would match the edited
            // file and the replacement would go through.
            auto const encoded = id("clip.mp4");
            c.make(at("clip.mp4"));
            EXPECT_EQ(replace_original(job, mode, at("clip.mp4"), encoded, output, work), Replaced::changed);
            if (c.left) EXPECT_EQ(test::read_file(at("clip.mp4")), *c.left);
            else EXPECT_FALSE(exists("clip.mp4"));
            // A changed original must not even leave an empty backup folder behind, whichever mode
            // was asked for.
            EXPECT_FALSE(exists("_TRASH_Клипсор"));
            EXPECT_FALSE(exists("_ORIG"));
            EXPECT_FALSE(exists(".klnew_clip.mp4"));
            EXPECT_FALSE(std::filesystem::exists(to_native(work)));
        }
    }
    EXPECT_NE(log().find("] замена не удалась 'clip.mp4': файл изменился во время сжатия"), std::string::npos) << log();
    // No identity could be taken before the encode: nothing is replaced either.
    std::filesystem::create_directories(to_native(work));
    test::write_file(output, "NEW");
    // A missing identity counts as changed and not as a match: without it nobody can tell whether
    // the output was made from the file that is there now.
    EXPECT_EQ(replace_original(job, "overwrite", at("clip.mp4"), std::nullopt, output, work), Replaced::changed);
    // The job folder was not rebuilt after the loop, so the clip still holds what the last round's
    // rename put there.
    EXPECT_EQ(test::read_file(at("clip.mp4")), "SAVED BY RENAME");
}

TEST_F(Replace, ATrashPlacePastThePathLimitIsReachedFromTheJobFolder) {
    // The trash folder's place for the file lies past the platform's path limit, while the
    // original and its temporary name are still within it: walked part by part from the job
    // folder, the place is made all the same.
    if (IS_WINDOWS) GTEST_SKIP() << "the path limit of Windows is reached long before the folder tree gets this deep";
    // The original's path takes 4096 - 14 = 4082 bytes. The prefix .klnew_ adds 7, giving 4089,
    // still within the limit. The folder _TRASH_Клипсор with its separator adds 22 (7 ASCII bytes,
    // 7 Cyrillic letters of 2 bytes each, 1 separator), giving 4104, which is past it.
    constexpr size_t limit = 4096, name_size = 100, original_size = limit - 14;
    std::string deep = job;
    // 4082 less one separator and the 100 bytes of the name leaves 3981 bytes for the folder. The
    // loop below adds 201 bytes at a time and keeps at least 2 free, for one more separator and a
    // name of one character.
    size_t const dir_size = original_size - 1 - name_size;
    while (deep.size() + 1 + 200 + 2 <= dir_size) deep = join_path(deep, std::string(200, 'd'));
    // Fills the folder path up to the exact length. The rest is between 2 and 202 bytes, so this
    // last folder's name has 1 to 201 characters and stays below the usual 255 for a single name.
    deep = join_path(deep, std::string(dir_size - deep.size() - 1, 'e'));
    std::string const name = std::string(name_size - 4, 'n') + ".mp4";
    std::string const original = join_path(deep, name);
    // The margins are a few bytes wide; a length that is off by a little could test a path on the
    // wrong side of the limit without anyone noticing.
    ASSERT_EQ(original.size(), original_size);
    std::filesystem::create_directories(to_native(deep));
    test::write_file(original, "ORIGINAL");
    EXPECT_EQ(replace_original(job, "trash", original, file_identity(to_native(original)), output, work), Replaced::done);
    EXPECT_EQ(test::read_file(original), "NEW");
    EXPECT_FALSE(std::filesystem::exists(to_native(join_path(deep, ".klnew_" + name))));
    std::string error;
    // The kept file has no usable full path, so std::filesystem cannot check it. TreeDir walks to
    // it from the job folder; false is passed because the folder must already exist, where tests
    // that need a new one pass true.
    auto const kept = TreeDir::open(job, join_path("_TRASH_Клипсор", relative_dir(job, original)), false, &error);
    ASSERT_TRUE(kept) << error;
    auto const entry = kept->entry(name);
    ASSERT_TRUE(entry);
    // Had the output been put here by mistake, the size would be 3, the length of "NEW".
    EXPECT_EQ(entry->identity.size_bytes, 8u);  // "ORIGINAL"
}

TEST_F(Replace, ATrashFolderThatCannotBeEnteredFailsTheReplacementAndKeepsTheOriginal) {
    if (IS_WINDOWS) GTEST_SKIP() << "needs permission bits that bind the test";
    // Root passes over permission bits, so the folder closed below would still be open to a test
    // run by root. The object has to live until the end of the test.
    test::AsPlainUser const plain;
    ASSERT_TRUE(plain.ok());
    using std::filesystem::perms;
    test::write_file(at("A/clip.mp4"), "ORIGINAL");
    std::filesystem::create_directories(to_native(at("_TRASH_Клипсор/A")));
    // Listed but not searchable: whether a name is taken there cannot be told.
    std::filesystem::permissions(to_native(at("_TRASH_Клипсор/A")), perms::owner_read | perms::owner_write);
    // The result is held back and checked after the permissions are restored. A name that cannot
    // be looked up must not be taken for free, since an earlier backup might be there.
    Replaced const r = replace_original(job, "trash", at("A/clip.mp4"), id("A/clip.mp4"), output, work);
    std::filesystem::permissions(to_native(at("_TRASH_Клипсор/A")), perms::owner_all);
    EXPECT_EQ(r, Replaced::failed);
    EXPECT_EQ(test::read_file(at("A/clip.mp4")), "ORIGINAL");
    EXPECT_FALSE(exists("A/.klnew_clip.mp4"));
    EXPECT_NE(log().find("] замена не удалась 'clip.mp4': "), std::string::npos) << log();
}

TEST_F(Replace, TheNewFileTakesTheOriginalsDatesPermissionsAndOwner) {
    // Ten years ago, in whole seconds: a date no new file can have by chance.
    auto const old_date = std::chrono::time_point_cast<std::chrono::seconds>(
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 3650));
    struct Case { std::string file; std::filesystem::perms perms; };
    using std::filesystem::perms;
    // readonly.mp4 stands for an original that its own owner may not write: the replacement has to
    // work all the same, and the new file must end up read-only too.
    std::vector<Case> const cases = {
        {"private.mp4", perms::owner_read | perms::owner_write},
        {"readonly.mp4", perms::owner_read | perms::group_read | perms::others_read},
        {"group.mp4", perms::owner_all | perms::group_read | perms::group_exec},
    };
    for (std::string const mode : {"orig", "overwrite"}) {
        for (auto const& c : cases) {
            SCOPED_TRACE(mode + " " + c.file);
            std::filesystem::create_directories(to_native(work));
            test::write_file(output, "NEW");
            test::write_file(at(c.file), "ORIGINAL");
            // The date is set after the write, which would move it, and before the file may become
            // read-only. Changing permissions or the owner afterwards does not alter the
            // modification time.
            std::filesystem::last_write_time(to_native(at(c.file)), old_date);
            // If the file system could not store this date exactly, the comparison after the
            // replacement would fail for a reason that has nothing to do with it.
            ASSERT_EQ(std::filesystem::last_write_time(to_native(at(c.file))), old_date);
            std::filesystem::permissions(to_native(at(c.file)), c.perms);  // Windows: read-only or not
            test::set_owner_if_root(at(c.file), 4321, 4322);
            // Read back instead of assuming 4321 and 4322, so the comparison also holds where the
            // owner could not be changed.
            auto const before = test::owner_of(at(c.file));
            EXPECT_EQ(replace_original(job, mode, at(c.file), id(c.file), output, work), Replaced::done);
            EXPECT_EQ(test::read_file(at(c.file)), "NEW");
            EXPECT_EQ(std::filesystem::last_write_time(to_native(at(c.file))), old_date);
            auto const now = std::filesystem::status(to_native(at(c.file))).permissions();
            // Windows keeps just the read-only flag of these permissions, so there the comparison
            // comes down to whether the owner may write.
            if (IS_WINDOWS) EXPECT_EQ((now & perms::owner_write) == perms::none, (c.perms & perms::owner_write) == perms::none);
            else EXPECT_EQ(now, c.perms);
            EXPECT_EQ(test::owner_of(at(c.file)), before);
            // Both files must go before the next mode uses the same names, as a read-only leftover
            // would refuse the next write. The calls take an error code because overwrite mode
            // leaves nothing in _ORIG.
            for (std::string const& left : {at(c.file), at("_ORIG/" + c.file)}) {
                std::error_code ec;
                std::filesystem::permissions(to_native(left), perms::owner_all, ec);  // Windows: not read-only
                std::filesystem::remove(to_native(left), ec);
            }
        }
    }
}

TEST_F(Replace, WithoutHardLinksTheOriginalIsMovedNotCopied) {
    test::write_file(at("A/clip.mp4"), "ORIGINAL");
    auto const before = id("A/clip.mp4");
    std::string error;
    auto const a = TreeDir::open(job, "A", false, &error);
    auto const keep_a = TreeDir::open(job, join_path("_ORIG", "A"), true, &error);
    ASSERT_TRUE(a && keep_a) << error;
    // The fourth argument says whether a hard link may be made. With false the original itself
    // moves to the backup folder and its old name is gone straight away. The result is the name it
    // was kept under.
    ASSERT_EQ(keep_original(*a, "clip.mp4", *keep_a, false, &error), "clip.mp4") << error;
    EXPECT_FALSE(exists("A/clip.mp4"));
    // The very same file, not a copy: same identity on the volume.
    EXPECT_EQ(file_identity(to_native(at("_ORIG/A/clip.mp4"))), before);
    EXPECT_EQ(test::read_file(at("_ORIG/A/clip.mp4")), "ORIGINAL");
    // With links allowed, the original stays in place until the final rename.
    test::write_file(at("B.mp4"), "ORIGINAL B");
    auto const top = TreeDir::open(job, ".", false, &error);
    auto const keep_top = TreeDir::open(job, "_ORIG", true, &error);
    ASSERT_TRUE(top && keep_top) << error;
    ASSERT_EQ(keep_original(*top, "B.mp4", *keep_top, true, &error), "B.mp4") << error;
    EXPECT_EQ(test::read_file(at("B.mp4")), "ORIGINAL B");
    EXPECT_EQ(test::read_file(at("_ORIG/B.mp4")), "ORIGINAL B");
}

TEST_F(Replace, AFailedFinalRenameTakesBackTheLinkMadeForTheOriginal) {
    test::write_file(at("A/clip.mp4"), "ORIGINAL");
    std::string error;
    auto const a = TreeDir::open(job, "A", false, &error);
    auto const keep = TreeDir::open(job, join_path("_ORIG", "A"), true, &error);
    ASSERT_TRUE(a && keep) << error;
    // No new file at the temporary name: the rename fails after the link was made.
    EXPECT_EQ(keep_and_replace(*a, ".klnew_clip.mp4", "clip.mp4", *keep, &error), "");
    EXPECT_EQ(test::read_file(at("A/clip.mp4")), "ORIGINAL");
    EXPECT_FALSE(exists("_ORIG/A/clip.mp4"));

    // What is not a link to the original stays: an earlier backup with the same bytes, and a
    // link whose original has gone from its path (the only copy left).
    test::write_file(at("_ORIG/A/clip.mp4"), "ORIGINAL");
    // Equal bytes are not enough: the backup may be dropped just when both names lead to the same
    // file on the volume. This one was written separately, so it stays.
    drop_false_backup(*a, "clip.mp4", *keep, "clip.mp4");
    EXPECT_TRUE(exists("_ORIG/A/clip.mp4"));
    std::filesystem::create_hard_link(to_native(at("A/clip.mp4")), to_native(at("_ORIG/A/only.mp4")));
    // After this the link in _ORIG is the last name of the file, and removing it would destroy the
    // content for good.
    std::filesystem::remove(to_native(at("A/clip.mp4")));
    drop_false_backup(*a, "clip.mp4", *keep, "only.mp4");
    EXPECT_EQ(test::read_file(at("_ORIG/A/only.mp4")), "ORIGINAL");
}

TEST_F(Replace, AFileBelowAPathOverTheWindowsLimitIsFoundReplacedAndKeptInTheMirroredTree) {
    // Six folders of 50 characters: the original's path is well over 260 UTF-16 units.
    std::string rel;
    // Each folder name has 6 + 1 + 1 + 42 = 50 characters: the word with its space, the digit, a
    // space and the filler.
    for (int i = 0; i < 6; ++i) rel = join_path(rel, "Папка " + std::to_string(i) + " " + std::string(42, 'x'));
    std::string const file = join_path(rel, "клип.mp4");
    // Measured in UTF-16 units, as Windows counts. The UTF-8 length would say too much, since each
    // Cyrillic letter takes two bytes there.
    ASSERT_GT(widen(at(file)).size(), 300u);
    std::filesystem::create_directories(to_native(dir_name(at(file))));
    test::write_file(at(file), "ORIGINAL");
    EXPECT_EQ(collect(job), std::vector<std::string>{at(file)});
    // The second round replaces the "NEW" of the first one in overwrite mode. The backup checked
    // after the loop therefore has to come from the first round and survive the second.
    for (std::string const mode : {"orig", "overwrite"}) {
        SCOPED_TRACE(mode);
        std::filesystem::create_directories(to_native(work));
        test::write_file(output, "NEW");
        EXPECT_EQ(replace_original(job, mode, at(file), id(file), output, work), Replaced::done);
        EXPECT_EQ(test::read_file(at(file)), "NEW");
    }
    EXPECT_EQ(test::read_file(at(join_path("_ORIG", file))), "ORIGINAL");
    EXPECT_FALSE(exists(join_path(rel, ".klnew_клип.mp4")));
}

TEST(ReplacePieces, TrashScriptAndRelativeDirectories) {
    std::string const s = trash_script();
    EXPECT_NE(s.find("[Console]::OutputEncoding"), std::string::npos);
    EXPECT_NE(s.find("Add-Type -AssemblyName Microsoft.VisualBasic"), std::string::npos);
    // The path reaches the script through an environment variable and is not pasted into its text,
    // so a quote in a name such as deep 'x'.mp4 cannot break the command.
    EXPECT_NE(s.find("DeleteFile($env:KL_TRASH_PATH, [Microsoft.VisualBasic.FileIO.UIOption]::OnlyErrorDialogs, "
                     "[Microsoft.VisualBasic.FileIO.RecycleOption]::SendToRecycleBin)"),
              std::string::npos);
    EXPECT_EQ(s.find('\n'), std::string::npos);
    std::string const sep(1, PATH_SEP);
    // A file directly in the job folder gives "." and not an empty string; TreeDir::open takes "."
    // as the job folder itself.
    EXPECT_EQ(relative_dir("job", join_path("job", "a.mp4")), ".");
    EXPECT_EQ(relative_dir("job" + sep, join_path("job", "a.mp4")), ".");
    EXPECT_EQ(relative_dir("job", join_path(join_path(join_path("job", "A"), "B"), "a.mp4")), "A" + sep + "B");
}
#ifdef _WIN32
TEST_F(Replace, AJobOnABareDriveKeepsTheOriginalBelowTheDrivesRoot) {
    test::DriveInScope const q(job, "A");  // "Q:" alone would mean Q:\A
    if (!q.why.empty()) GTEST_SKIP() << q.why;
    test::write_file(at("A/B/deep.mp4"), "ORIGINAL");
    // The identity is taken through the ordinary job path while the replacement goes through the
    // drive letter. It ends in done just because both paths lead to the same file.
    EXPECT_EQ(replace_original(q.drive, "orig", q.drive + "\\A\\B\\deep.mp4", id("A/B/deep.mp4"), output, work), Replaced::done)
        << log();
    EXPECT_EQ(test::read_file(at("A/B/deep.mp4")), "NEW");
    EXPECT_EQ(test::read_file(at("_ORIG/A/B/deep.mp4")), "ORIGINAL");
    EXPECT_EQ(relative_dir("D:", "D:\\A\\a.mp4"), "A");
}
#endif
} // namespace klipsor

namespace klipsor {
TEST_F(Replace, ALinkOnTheWayToTheOriginalOrToItsKeptPlaceLeadsNowhere) {
    // `link` (below the job folder) is made a link to a folder outside it, holding a file of the
    // same name, after the original's identity was taken.
    struct Case { std::string mode, file, link; };
    // The link stands in turn for the backup folder itself, a folder directly below it, one
    // further up on the way to A/B, and the folder of the original.
    std::vector<Case> const cases = {
        {"orig", "clip.mp4", "_ORIG"},
        {"trash", "A/clip.mp4", "_TRASH_Клипсор/A"},
        {"orig", "A/B/clip.mp4", "_ORIG/A"},
        {"overwrite", "A/clip.mp4", "A"},
    };
    std::string const elsewhere = path("elsewhere");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.link);
        std::filesystem::create_directories(to_native(elsewhere));
        std::filesystem::create_directories(to_native(work));
        test::write_file(output, "NEW");
        std::filesystem::create_directories(to_native(dir_name(at(c.file))));
        test::write_file(at(c.file), "ORIGINAL");
        test::write_file(join_path(elsewhere, "clip.mp4"), "NOT THE USER'S");
        auto const encoded = id(c.file);
        std::string original = at(c.file);
        std::string const link = at(c.link);
        std::filesystem::create_directories(to_native(dir_name(link)));
        if (c.link == "A") {  // the original's own folder moves away and a link takes its name
            std::filesystem::rename(to_native(link), to_native(link + ".moved"));
            // From here on the true original is under A.moved, while the path given to
            // replace_original leads through the link to the stranger's clip.mp4.
            original = at("A.moved/clip.mp4");
        }
        std::string const why = test::make_dir_link(link, elsewhere);
        if (!why.empty()) GTEST_SKIP() << "no directory links here: " << why;
        // The link is removed before the result is checked, so that neither the checks nor the
        // cleanup of this round pass through it.
        Replaced const r = replace_original(job, c.mode, at(c.file), encoded, output, work);
        test::remove_link(link);
        // In the last case the file behind the link has another identity and could have been
        // reported as changed. The answer failed shows that the walk stopped at the link, before
        // the file behind it was compared.
        EXPECT_EQ(r, Replaced::failed);
        EXPECT_EQ(test::read_file(original), "ORIGINAL");
        EXPECT_EQ(test::read_file(join_path(elsewhere, "clip.mp4")), "NOT THE USER'S");
        std::vector<std::string> there;
        for (auto const& e : std::filesystem::recursive_directory_iterator(to_native(elsewhere)))
            there.push_back(to_utf8(e.path().filename()));
        // Neither a temporary file nor a backup may have been written through the link.
        EXPECT_EQ(there, std::vector<std::string>{"clip.mp4"});
        EXPECT_FALSE(std::filesystem::exists(to_native(join_path(dir_name(original), ".klnew_clip.mp4"))));
        EXPECT_NE(log().find("ссылка или не папка: " + link), std::string::npos) << log();
        std::filesystem::remove_all(to_native(job));
        std::filesystem::remove_all(to_native(elsewhere));
        std::filesystem::create_directories(to_native(job));
    }
}
} // namespace klipsor
