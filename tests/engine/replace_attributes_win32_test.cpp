// What only Windows keeps of a file: its creation time and its hidden and read-only attributes.
#include "engine/replace.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include "os/file_metadata.hpp"
#include "os/paths.hpp"
#include "os/tree_files.hpp"
#include "engine_fixture.hpp"

namespace klipsor {
namespace {
class ReplaceOnWindows : public test::EngineTest {
protected:
    // A job folder with the original "clip.mp4" in it, and a work directory with the output.
    struct Job { std::string folder, work, original, output; };
    Job job_with_original() {
        Job j{path("job"), path("kl_work"), "", ""};
        j.original = join_path(j.folder, "clip.mp4");
        j.output = join_path(j.work, "out.mp4");
        std::filesystem::create_directories(to_native(j.work));
        std::filesystem::create_directories(to_native(j.folder));
        test::write_file(j.output, "NEW");
        test::write_file(j.original, "ORIGINAL");
        return j;
    }
};

WIN32_FILE_ATTRIBUTE_DATA attributes_of(std::string const& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    EXPECT_TRUE(GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) << path;
    return data;
}

bool read_only(std::string const& path) { return (attributes_of(path).dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0; }

std::uint64_t ticks(FILETIME t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }
} // namespace

TEST_F(ReplaceOnWindows, TheNewFileKeepsTheCreationTimeAndTheHiddenAndReadOnlyAttributes) {
    std::string const job = path("job"), work = path("kl_work");
    std::filesystem::create_directories(to_native(job));
    for (DWORD const kept : {DWORD(FILE_ATTRIBUTE_HIDDEN), DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN)}) {
        SCOPED_TRACE(kept);
        std::string const original = join_path(job, "clip.mp4"), output = join_path(work, "out.mp4");
        std::filesystem::create_directories(to_native(work));
        test::write_file(output, "NEW");
        test::write_file(original, "ORIGINAL");
        // 2001-09-09 01:46:40 UTC as FILETIME ticks, and a day later as the last write.
        std::uint64_t const created = 126456192000000000ULL, written = created + 864000000000ULL;
        FILETIME const c{static_cast<DWORD>(created), static_cast<DWORD>(created >> 32)};
        FILETIME const w{static_cast<DWORD>(written), static_cast<DWORD>(written >> 32)};
        HANDLE h = CreateFileW(widen(original).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(SetFileTime(h, &c, nullptr, &w));
        CloseHandle(h);
        ASSERT_TRUE(SetFileAttributesW(widen(original).c_str(), kept));
        // What the file system made of it: Wine, over a Linux file system, has no creation time
        // of its own and shows the last write there.
        std::uint64_t const creation_kept = ticks(attributes_of(original).ftCreationTime);

        EXPECT_EQ(replace_original(job, "overwrite", original, file_identity(to_native(original)), output, work),
                  Replaced::done);
        EXPECT_EQ(test::read_file(original), "NEW");
        WIN32_FILE_ATTRIBUTE_DATA const after = attributes_of(original);
        EXPECT_EQ(ticks(after.ftCreationTime), creation_kept);
        EXPECT_EQ(ticks(after.ftLastWriteTime), written);
        EXPECT_EQ(after.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), kept);
        ASSERT_TRUE(SetFileAttributesW(widen(original).c_str(), FILE_ATTRIBUTE_NORMAL));
        std::filesystem::remove(to_native(original));
    }
    // A read-only original whose replacement fails after the attributes were given: the
    // temporary file, read-only by then, is removed all the same.
    std::string const original = join_path(job, "kept.mp4"), output = join_path(work, "out.mp4");
    std::filesystem::create_directories(to_native(work));
    test::write_file(output, "NEW");
    test::write_file(original, "ORIGINAL");
    ASSERT_TRUE(SetFileAttributesW(widen(original).c_str(), FILE_ATTRIBUTE_READONLY));
    test::write_file(join_path(job, "_ORIG"), "a file where the backup folder would go");
    EXPECT_EQ(replace_original(job, "orig", original, file_identity(to_native(original)), output, work), Replaced::failed);
    EXPECT_FALSE(std::filesystem::exists(to_native(join_path(job, ".klnew_kept.mp4"))));
    EXPECT_EQ(test::read_file(original), "ORIGINAL");
    ASSERT_TRUE(SetFileAttributesW(widen(original).c_str(), FILE_ATTRIBUTE_NORMAL));
}

TEST_F(ReplaceOnWindows, TheReadOnlyAttributeIsLiftedOnlyForTheStepAndStaysWithTheOriginal) {
    std::string const file = path("plain.mp4");
    test::write_file(file, "ORIGINAL");
    ASSERT_TRUE(SetFileAttributesW(widen(file).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_TRUE(clear_read_only(file));
    EXPECT_EQ(attributes_of(file).dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), DWORD(FILE_ATTRIBUTE_HIDDEN));
    EXPECT_FALSE(clear_read_only(file));  // nothing to put back later
    restore_read_only(file);
    EXPECT_EQ(attributes_of(file).dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
              DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

    // A backup that succeeds: the kept original and the new file are both read-only again.
    auto const [job, work, original, output] = job_with_original();
    ASSERT_TRUE(SetFileAttributesW(widen(original).c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(replace_original(job, "orig", original, file_identity(to_native(original)), output, work), Replaced::done);
    std::string const kept = join_path(join_path(job, "_ORIG"), "clip.mp4");
    EXPECT_EQ(test::read_file(original), "NEW");
    EXPECT_EQ(test::read_file(kept), "ORIGINAL");
    EXPECT_TRUE(read_only(original));
    EXPECT_TRUE(read_only(kept));

    // A final rename that fails: the original is read-only at its path and no link is left.
    std::string const second = join_path(job, "second.mp4");
    test::write_file(second, "SECOND");
    ASSERT_TRUE(SetFileAttributesW(widen(second).c_str(), FILE_ATTRIBUTE_READONLY));
    std::string const second_kept = join_path(join_path(job, "_ORIG"), "second.mp4");
    std::string error;
    auto const top = TreeDir::open(job, ".", false, &error);
    auto const keep = TreeDir::open(job, "_ORIG", true, &error);
    ASSERT_TRUE(top && keep) << error;
    EXPECT_EQ(keep_and_replace(*top, ".klnew_second.mp4", "second.mp4", *keep, &error), "");
    EXPECT_EQ(test::read_file(second), "SECOND");
    EXPECT_TRUE(read_only(second));
    EXPECT_FALSE(std::filesystem::exists(to_native(second_kept)));
}

TEST_F(ReplaceOnWindows, AnOriginalHeldOpenByAPlayerFailsAndLeavesNoBackupBehind) {
    auto const [job, work, original, output] = job_with_original();
    // How a player opens what it plays: reading, sharing reading only.
    HANDLE held = CreateFileW(widen(original).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    for (char const* mode : {"orig", "trash"}) {
        SCOPED_TRACE(mode);
        std::filesystem::create_directories(to_native(work));
        test::write_file(output, "NEW");
        EXPECT_EQ(replace_original(job, mode, original, file_identity(to_native(original)), output, work), Replaced::failed);
        EXPECT_FALSE(std::filesystem::exists(to_native(join_path(join_path(job, "_ORIG"), "clip.mp4"))));
        EXPECT_FALSE(std::filesystem::exists(to_native(join_path(join_path(job, "_TRASH_Клипсор"), "clip.mp4"))));
        EXPECT_FALSE(std::filesystem::exists(to_native(join_path(job, ".klnew_clip.mp4"))));
    }
    CloseHandle(held);
    EXPECT_EQ(test::read_file(original), "ORIGINAL");
}
} // namespace klipsor
