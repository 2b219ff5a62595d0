// Jobs on a drive with little free space: a file larger than the free space is still compressed,
// and a file whose new version does not fit fails alone, with a plain reason, its original intact.
#include "engine/worker.hpp"
#include "os/file_ops.hpp"
#include "engine/encode.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "os/env.hpp"
#include "core/job_state.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "core/settings.hpp"
#include "engine_fixture.hpp"
#include "media/mp4_reader.hpp"

namespace klipsor {
namespace {
namespace fs = std::filesystem;
using test::noisy_clip;

std::uint64_t free_bytes(std::string const& dir) { return free_space_bytes(dir).value_or(0); }

// A drive with little room. On Linux a tmpfs of its own, mounted for the test (the suites run as
// root). Under Wine a program cannot mount anything, so the Windows suite's script maps a drive
// letter to a tmpfs and names it in KL_TEST_SMALL_DRIVE for a run of these tests one at a time.
class SmallDrive {
public:
    // The folder on the drive that the test may fill, or "" with `why` set.
    std::string arrange(std::string const& mount_point, std::string* why) {
        if (IS_WINDOWS) {
            auto const drive = env_get("KL_TEST_SMALL_DRIVE");
            if (!drive || drive->empty()) {
                *why = "no small drive: the Windows suite's script maps one and sets KL_TEST_SMALL_DRIVE";
                return "";
            }
            root_ = join_path(*drive, "klipsor_small_drive");
            std::error_code ec;
            fs::remove_all(to_native(root_), ec);
            fs::create_directories(to_native(root_), ec);
            return root_;
        }
        fs::create_directories(to_native(mount_point));
        Launch l;
        l.argv = {"mount", "-t", "tmpfs", "-o", "size=32m,mode=0700", "tmpfs", mount_point};
        Captured const c = run_captured(l, std::chrono::seconds(60));
        if (!c.ran || c.exit_status != 0) {
            *why = "a tmpfs cannot be mounted here (needs root): " + c.error + trim_space(c.err);
            return "";
        }
        mounted_ = root_ = mount_point;
        return root_;
    }
    // Unmounts, or on Windows empties the drive's folder; safe to call twice.
    void release() {
        std::error_code ec;
        if (IS_WINDOWS && !root_.empty()) fs::remove_all(to_native(root_), ec);
        if (!mounted_.empty()) {
            Launch l;
            l.argv = {"umount", mounted_};
            if (Captured const c = run_captured(l, std::chrono::seconds(60)); !c.ran || c.exit_status != 0) {
                l.argv = {"umount", "-l", mounted_};
                run_captured(l, std::chrono::seconds(60));
            }
        }
        mounted_ = root_ = "";
    }
    ~SmallDrive() { release(); }

private:
    std::string mounted_, root_;
};

class NearlyFullDrive : public test::EngineTest {
protected:
    std::string root, job;
    void SetUp() override {
        EngineTest::SetUp();
        saved_base_ = WORKBASE;
        std::string why;
        root = drive_.arrange(path("drive"), &why);
        if (root.empty()) GTEST_SKIP() << why;
        job = join_path(root, "Видео");
    }
    void TearDown() override {
        WORKBASE = saved_base_;
        drive_.release();
        EngineTest::TearDown();
    }
    // A fresh job folder on the drive with the given clips, and a work base at `work_base`.
    void fresh_job(std::vector<std::pair<std::string, std::string>> const& files, std::string const& work_base) {
        std::error_code ec;
        for (auto const& entry : fs::directory_iterator(to_native(root), ec)) fs::remove_all(entry.path(), ec);
        fs::create_directories(to_native(job));
        for (auto const& [clip, name] : files) fs::copy_file(to_native(clip), to_native(join_path(job, name)));
        fs::create_directories(to_native(work_base));
        WORKBASE = work_base;
        {
            std::scoped_lock lock(LOCK);
            STATE = JobState();
        }
    }
    // Fills the drive with a file of its own until about `bytes` stay free.
    void leave_free(std::uint64_t bytes) {
        std::uint64_t const now = free_bytes(root);
        ASSERT_GT(now, bytes);
        std::ofstream filler(to_native(join_path(root, "filler.bin")), std::ios::binary);
        std::vector<char> const chunk(1 << 20, 'F');
        for (std::uint64_t left = now - bytes; left > 0;) {
            auto const n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, chunk.size()));
            filler.write(chunk.data(), n);
            left -= static_cast<std::uint64_t>(n);
        }
        filler.close();
        ASSERT_TRUE(filler.good());
    }
    // What a job may have left below `dir`: temporary files beside originals, work directories and
    // what is in them. Under Wine an encoder's handles outlive its exit for a moment, so its
    // err.txt lingers as a pending deletion and the emptied work directory stays: there only
    // files count, and they are given a moment to go.
    static std::vector<std::string> leftovers(std::string const& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(to_native(dir), ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            std::string const path = to_utf8(it->path());
            bool const in_work_dir = base_name(dir_name(path)).starts_with("kl_");
            bool const work_dir = it->is_directory(ec) && base_name(path).starts_with("kl_");
            if (in_work_dir || base_name(path).starts_with(".klnew_") || (work_dir && !IS_WINDOWS)) out.push_back(path);
        }
        return out;
    }
    static void expect_nothing_left(std::string const& dir) {
        EXPECT_TRUE(test::wait_until([&] { return leftovers(dir).empty(); }, std::chrono::seconds(30)));
        EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
    }

private:
    SmallDrive drive_;
    std::optional<std::string> saved_base_;
};
} // namespace

TEST_F(NearlyFullDrive, AFileWithoutRoomForItsWorkCopyIsReadInPlaceAndReplaced) {
    std::string const big = noisy_clip("320x240", 4);  // about 12 MB; its new file about 0.75 MB
    std::uint64_t const big_size = fs::file_size(to_native(big));
    std::string const original_bytes = test::read_file(big);
    struct Case {
        std::string name, mode;
        std::uint64_t free;
    };
    for (Case const& c : std::vector<Case>{{"less room than the original", "overwrite", big_size / 2},
                                           {"less room than the original", "trash", big_size / 2},
                                           {"room for the copy, none for the output beside it", "overwrite", big_size + (256u << 10)}}) {
        SCOPED_TRACE(c.name + ", " + c.mode);
        fresh_job({{big, "Отпуск.mp4"}}, join_path(root, "work"));
        std::string const original = join_path(job, "Отпуск.mp4");
        ASSERT_NO_FATAL_FAILURE(leave_free(c.free));
        std::uint64_t const before = free_bytes(root);

        worker(job, c.mode, 1, 1.0, "ultrafast", false);

        std::uint64_t const after = free_bytes(root);
        JobState const s = state();
        ASSERT_TRUE(entry(s, "Отпуск.mp4"));
        EXPECT_EQ(entry(s, "Отпуск.mp4")->status, "готово") << entry(s, "Отпуск.mp4")->detail << log();
        EXPECT_EQ(s.done, 1);
        std::uint64_t const new_size = fs::file_size(to_native(original));
        EXPECT_LT(new_size, big_size / 4);
        EXPECT_NEAR(file_info(original).duration, 4.0, 0.12);
        EXPECT_NE(log().find("'Отпуск.mp4': кодировщик читает оригинал на месте"), std::string::npos) << log();
        expect_nothing_left(root);
        if (c.mode == "overwrite") {
            EXPECT_GT(after, before);
        } else {
            // The original lives on in the trash folder as a hard link: only the new file took space.
            EXPECT_EQ(test::read_file(test::nested(job, "_TRASH_Клипсор/Отпуск.mp4")), original_bytes);
            EXPECT_GE(after + new_size + (64u << 10), before);
        }
        std::printf("[ figures  ] %s, %s: original %llu B, free before %llu B, after %llu B, new file %llu B\n",
                    c.name.c_str(), c.mode.c_str(), static_cast<unsigned long long>(big_size),
                    static_cast<unsigned long long>(before), static_cast<unsigned long long>(after),
                    static_cast<unsigned long long>(new_size));
    }
}

TEST_F(NearlyFullDrive, ANewFileThatDoesNotFitFailsThatFileAloneWithAPlainReason) {
    std::string const big = noisy_clip("320x240", 4);    // its new file is about 0.75 MB
    std::string const small = noisy_clip("160x120", 1);  // its new file is about 0.3 MB
    std::string const big_bytes = test::read_file(big);
    struct Case {
        std::string name;
        bool work_base_on_the_drive;  // else the new file must be moved over to the drive
    };
    for (Case const& c : std::vector<Case>{{"the encoder's output", true}, {"the temporary file beside the original", false}}) {
        SCOPED_TRACE(c.name);
        std::string const work_base = c.work_base_on_the_drive ? join_path(root, "work") : path("work");
        fresh_job({{big, "a большой.mp4"}, {small, "b малый.mp4"}}, work_base);
        ASSERT_NO_FATAL_FAILURE(leave_free(512u << 10));
        std::uint64_t const before = free_bytes(root);

        worker(job, "overwrite", 1, 1.0, "ultrafast", false);

        std::uint64_t const after = free_bytes(root);
        JobState const s = state();
        EXPECT_EQ(s.fail, 1);
        EXPECT_EQ(s.done, 1);
        ASSERT_TRUE(entry(s, "a большой.mp4"));
        EXPECT_EQ(entry(s, "a большой.mp4")->status, "ошибка");
        EXPECT_EQ(entry(s, "a большой.mp4")->detail, "недостаточно места на диске") << log();
        EXPECT_EQ(test::read_file(join_path(job, "a большой.mp4")), big_bytes);
        ASSERT_TRUE(entry(s, "b малый.mp4"));
        EXPECT_EQ(entry(s, "b малый.mp4")->status, "готово") << entry(s, "b малый.mp4")->detail << log();
        expect_nothing_left(root);
        expect_nothing_left(work_base);
        EXPECT_GT(after, before);
        std::printf("[ figures  ] %s: free before %llu B, after %llu B\n", c.name.c_str(),
                    static_cast<unsigned long long>(before), static_cast<unsigned long long>(after));
    }
}

TEST_F(NearlyFullDrive, ACopyTellsAFullDriveFromOtherFailures) {
    std::string const big = noisy_clip("320x240", 4);
    fresh_job({}, join_path(root, "work"));
    ASSERT_NO_FATAL_FAILURE(leave_free(1u << 20));
    struct Case {
        std::string name, from, to;
        bool no_space;
    };
    for (Case const& c : std::vector<Case>{{"onto the full drive", big, join_path(root, "copy.mp4"), true},
                                           {"from a missing file", path("missing.mp4"), join_path(root, "copy2.mp4"), false},
                                           {"into a missing folder", big, test::nested(path("no"), "copy.mp4"), false}}) {
        SCOPED_TRACE(c.name);
        FileResult const r = copy_content(c.from, c.to);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.no_space, c.no_space) << r.error;
        EXPECT_FALSE(r.error.empty());
        std::error_code ec;
        fs::remove(to_native(c.to), ec);
    }
}

TEST_F(NearlyFullDrive, AFileThatGrewSinceThePlanIsReadInPlaceWhenItsCopyRunsOutOfSpace) {
    // The plan said 0 bytes, so the copy is tried; the drive fills up during it.
    std::string const original = path("Выросший.mp4");
    fs::copy_file(to_native(noisy_clip("320x240", 8)), to_native(original));
    std::string const bytes = test::read_file(original);
    fresh_job({}, join_path(root, "work"));
    ASSERT_NO_FATAL_FAILURE(leave_free(20u << 20));
    ASSERT_GT(bytes.size(), free_bytes(root));

    EncodeResult const r = encode_file({original, 0, 8.0, "ultrafast", 1, false});

    EXPECT_TRUE(r.ok) << r.error << log();
    EXPECT_FALSE(r.no_space);
    EXPECT_NEAR(r.new_duration, 8.0, 0.24);
    EXPECT_FALSE(fs::exists(to_native(join_path(r.work_dir, "in.mp4"))));  // the partial copy is gone
    EXPECT_TRUE(fs::exists(to_native(r.output)));
    EXPECT_NE(log().find("'Выросший.mp4': кодировщик читает оригинал на месте"), std::string::npos) << log();
    EXPECT_EQ(test::read_file(original), bytes);
    std::error_code ec;
    fs::remove_all(to_native(r.work_dir), ec);
}
} // namespace klipsor
