#include "engine/reclaim.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/settings.hpp"
#include "core/space_state.hpp"
#include "engine/worker.hpp"
#include "engine_fixture.hpp"
#include "fs_links.hpp"
#include "os/file_ops.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"

namespace klipsor {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::clips;

// The high clip (about 1.7 Mbit/s) is selected at threshold 1.5, and its re-encode under the cap of
// 1 Mbit/s lies below it, so a later job on a parent folder leaves it alone.
constexpr double THRESHOLD = 1.5;
constexpr int CAP = 1;

class Reclaim : public test::EngineTest {
protected:
    std::string videos;
    void SetUp() override {
        EngineTest::SetUp();
        videos = path("videos");
        fs::create_directories(to_native(videos));
    }
    void TearDown() override {
        {
            std::scoped_lock lock(LOCK);
            SPACE = JobSpace();
        }
        EngineTest::TearDown();
    }
    std::string at(std::string const& rel) const { return test::nested(videos, rel); }
    void put(std::string const& rel) {
        fs::create_directories(to_native(dir_name(at(rel))));
        fs::copy_file(to_native(clips().high), to_native(at(rel)));
    }
    bool exists(std::string const& rel) const {
        std::error_code ec;
        return fs::exists(fs::symlink_status(to_native(at(rel)), ec));
    }
    static JobSpace space() {
        std::scoped_lock lock(LOCK);
        return SPACE;
    }
};

std::uint64_t size_of(std::string const& p) { return fs::file_size(to_native(p)); }

size_t count_of(std::string const& text, std::string const& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A video of 1 s cut from `from`, far smaller than the 2-second originals.
void shorter_video(std::string const& from, std::string const& out) {
    Launch l;
    l.argv = {FFMPEG, "-y", "-loglevel", "error", "-i", from, "-t", "1", "-c", "copy", out};
    Captured const c = run_captured(l, 60s);
    ASSERT_TRUE(c.ran && c.exit_status == 0) << c.err;
}
} // namespace

TEST_F(Reclaim, JobsOnAFolderAndItsParentSetOriginalsAsideThatAreListedAndFreedOnlyWhereTheirNewFileStands) {
    std::vector<std::string> const summer = {"Лето 2024/b.mp4", "Лето 2024/Горы/g.mp4", "Лето 2024/deleted.mp4",
                                             "Лето 2024/larger.mp4"};
    std::vector<std::string> const top = {"a.mp4", "broken.mp4", "renamed.mp4", "shorter.mp4"};
    for (auto const& rel : summer) put(rel);
    for (auto const& rel : top) put(rel);
    std::uint64_t const original_size = size_of(clips().high);

    // The folder first, in mode trash (no recycle bin here, or none on this drive: the trash folder) ...
    worker(at("Лето 2024"), "trash", CAP, THRESHOLD, "ultrafast", false);
    JobSpace const first = space();
    EXPECT_EQ(first.trash_folder.files, 4);
    EXPECT_EQ(first.trash_folder.bytes, 4 * original_size);
    EXPECT_EQ(first.recycle_bin.files, 0);
    EXPECT_EQ(first.trash_dir, join_path(at("Лето 2024"), "_TRASH_Клипсор"));
    EXPECT_TRUE(first.free_before && first.free_after);
    EXPECT_GT(first.saved_bytes, 0u);
    EXPECT_LT(first.saved_bytes, first.trash_folder.bytes);
    if (!IS_WINDOWS)  // once per job, not per file
        EXPECT_EQ(count_of(log(), "Корзина не используется (на этой системе нет Корзины): оригиналы идут в папку " +
                                      first.trash_dir),
                  1u);
    // ... then its parent, in mode orig.
    worker(videos, "orig", CAP, THRESHOLD, "ultrafast", false);
    JobSpace const second = space();
    EXPECT_EQ(second.backup_folder.files, 4);
    EXPECT_EQ(second.trash_folder.files, 0);
    EXPECT_EQ(second.backup_dir, join_path(videos, "_ORIG"));
    ASSERT_TRUE(exists("_ORIG/a.mp4"));
    ASSERT_TRUE(exists("Лето 2024/_TRASH_Клипсор/Горы/g.mp4"));

    OriginalsFound const found = find_originals(videos);
    EXPECT_EQ(found.count, 8);
    EXPECT_EQ(found.bytes, 8 * original_size);
    EXPECT_EQ(found.folders, (std::vector<std::string>{at("_ORIG"), at("Лето 2024/_TRASH_Клипсор")}));
    EXPECT_EQ(find_originals(at("Лето 2024")).count, 4);

    // What a user may have done since to the file in an original's place: each original must stay.
    struct Case {
        std::string rel, why;
        std::function<void(std::string const&)> change;
    };
    std::vector<Case> const kept = {
        {"Лето 2024/deleted.mp4", "сжатого файла нет на месте оригинала", [](std::string const& p) { fs::remove(to_native(p)); }},
        {"Лето 2024/larger.mp4", "файл на месте оригинала не меньше его",
         [](std::string const& p) { test::write_file(p, test::read_file(clips().high) + "MORE"); }},
        {"broken.mp4", "файл на месте оригинала не читается как видео",
         [](std::string const& p) { test::write_file(p, std::string(1000, 'Z')); }},
        {"renamed.mp4", "сжатого файла нет на месте оригинала",
         [](std::string const& p) { fs::rename(to_native(p), to_native(p + ".old")); }},
        {"shorter.mp4", "длительность файла на месте оригинала не совпадает",
         [](std::string const& p) {
             shorter_video(clips().low, p + ".cut.mp4");
             fs::rename(to_native(p + ".cut.mp4"), to_native(p));
         }},
    };
    for (auto const& c : kept) c.change(at(c.rel));
    auto const kept_at = [](std::string const& rel) {
        // The original's place in the tree that the job on its folder used.
        return rel.starts_with("Лето 2024/") ? "Лето 2024/_TRASH_Клипсор/" + rel.substr(std::string("Лето 2024/").size())
                                             : "_ORIG/" + rel;
    };

    // An original that was read-only is still deleted (Windows refuses to delete such a file as it is).
    fs::permissions(to_native(at("_ORIG/a.mp4")), fs::perms::owner_read, fs::perm_options::replace);

    std::vector<std::string> seen;
    Reclaimed const r = reclaim_originals(videos, [&](long long idx, long long total, std::string const& name) {
        EXPECT_EQ(idx, static_cast<long long>(seen.size()) + 1);
        EXPECT_EQ(total, 8);
        seen.push_back(name);
        return true;
    });
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.removed, 3);
    EXPECT_EQ(r.bytes, 3 * original_size);
    EXPECT_TRUE(r.free_before && r.free_after);
    for (auto const& rel : {"a.mp4", "Лето 2024/b.mp4", "Лето 2024/Горы/g.mp4"}) {
        SCOPED_TRACE(rel);
        EXPECT_FALSE(exists(kept_at(rel)));
        EXPECT_TRUE(exists(rel));  // the re-encoded file is untouched
    }
    EXPECT_FALSE(exists("Лето 2024/_TRASH_Клипсор/Горы"));  // emptied, so removed
    ASSERT_EQ(r.kept.size(), kept.size());
    for (auto const& c : kept) {
        SCOPED_TRACE(c.rel);
        std::string const original = at(kept_at(c.rel));
        EXPECT_TRUE(test::read_file(original) == test::read_file(clips().high));
        auto const k = std::find_if(r.kept.begin(), r.kept.end(), [&](KeptOriginal const& x) { return x.path == original; });
        ASSERT_NE(k, r.kept.end());
        EXPECT_EQ(k->why, c.why);
    }
    std::string const log = this->log();
    EXPECT_NE(log.find("удалён оригинал '" + at("_ORIG/a.mp4") + "'"), std::string::npos);
    EXPECT_NE(log.find("оригинал оставлен '" + at("_ORIG/broken.mp4") + "'"), std::string::npos);
    EXPECT_EQ(find_originals(videos).count, 5);
}

TEST_F(Reclaim, AStopLeavesEveryOriginalNotYetDeletedWhole) {
    for (auto const& rel : {"a.mp4", "b.mp4", "c.mp4"}) put(rel);
    worker(videos, "orig", CAP, THRESHOLD, "ultrafast", false);
    ASSERT_EQ(find_originals(videos).count, 3) << log();
    Reclaimed const r = reclaim_originals(videos, [](long long idx, long long, std::string const&) { return idx < 2; });
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.removed, 1);
    EXPECT_EQ(r.kept.size(), 2u);
    EXPECT_FALSE(exists("_ORIG/a.mp4"));  // the originals are taken in the order of their paths
    for (auto const& rel : {"_ORIG/b.mp4", "_ORIG/c.mp4"}) {
        SCOPED_TRACE(rel);
        EXPECT_TRUE(test::read_file(at(rel)) == test::read_file(clips().high));
    }
}

TEST_F(Reclaim, NoLinkInATreeIsFollowedOrCounted) {
    // Places in a tree that lead elsewhere: a link to a folder of videos outside, and (where the
    // platform lets a test make one) a link to a file outside. Only the real original is counted,
    // and the removal leaves both links and what they point to.
    put("a.mp4");
    worker(videos, "orig", CAP, THRESHOLD, "ultrafast", false);
    std::string const outside = path("outside");
    fs::create_directories(to_native(outside));
    fs::copy_file(to_native(clips().high), to_native(join_path(outside, "b.mp4")));
    fs::create_directories(to_native(at("Лето")));
    fs::copy_file(to_native(clips().low), to_native(at("Лето/b.mp4")));
    std::string const dir_link = at("_ORIG/Лето");
    std::string const why = test::make_dir_link(dir_link, outside);
    if (!why.empty()) GTEST_SKIP() << "no directory link here: " << why;
    std::error_code ec;
    fs::create_symlink(to_native(join_path(outside, "b.mp4")), to_native(at("_ORIG/b.mp4")), ec);
    bool const file_link = !ec;
    OriginalsFound const found = find_originals(videos);
    EXPECT_EQ(found.count, 1);
    EXPECT_EQ(found.bytes, size_of(clips().high));
    Reclaimed const r = reclaim_originals(videos, [](long long, long long, std::string const&) { return true; });
    EXPECT_EQ(r.removed, 1);
    EXPECT_FALSE(exists("_ORIG/a.mp4"));
    EXPECT_TRUE(test::read_file(join_path(outside, "b.mp4")) == test::read_file(clips().high));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(to_native(dir_link), ec)) || exists("_ORIG/Лето"));
    if (file_link) EXPECT_TRUE(fs::is_symlink(to_native(at("_ORIG/b.mp4"))));
    test::remove_link(dir_link);
}

#ifndef _WIN32
// On a drive of its own (a tmpfs, which only root may mount) nothing else writes, so the drive's
// free space must grow by exactly what the removed originals held, to the page.
TEST_F(Reclaim, TheDrivesFreeSpaceGrowsByWhatTheRemovedOriginalsHeld) {
    std::string const drive = path("drive");
    fs::create_directories(to_native(drive));
    Launch l;
    l.argv = {"mount", "-t", "tmpfs", "-o", "size=64m,mode=0700", "tmpfs", drive};
    Captured const m = run_captured(l, 30s);
    if (!m.ran || m.exit_status != 0) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root): " << m.err;
    struct Unmount {
        std::string at;
        ~Unmount() {
            Launch u;
            u.argv = {"umount", "-l", at};
            run_captured(u, 30s);
        }
    } const unmount{drive};
    videos = join_path(drive, "videos");
    for (auto const& rel : {"a.mp4", "Лето/b.mp4"}) put(rel);
    worker(join_path(videos, "Лето"), "trash", CAP, THRESHOLD, "ultrafast", false);
    worker(videos, "trash", CAP, THRESHOLD, "ultrafast", false);
    JobSpace const job = space();
    // The job's end figures are the drive's own: the originals still hold their space.
    ASSERT_TRUE(job.free_after);
    EXPECT_EQ(*job.free_after, *free_space_bytes(videos));
    Reclaimed const r = reclaim_originals(videos, [](long long, long long, std::string const&) { return true; });
    EXPECT_EQ(r.removed, 2);
    ASSERT_TRUE(r.free_before && r.free_after);
    EXPECT_EQ(*r.free_before, *job.free_after);
    std::uint64_t const page = 4096;
    EXPECT_GE(*r.free_after - *r.free_before, r.bytes);
    EXPECT_LE(*r.free_after - *r.free_before, r.bytes + 6 * page);  // the files' last pages, and the emptied folders
    EXPECT_EQ(*r.free_after, *free_space_bytes(videos));
}
#endif
} // namespace klipsor
