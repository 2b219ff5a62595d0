/*
 * Scans small trees of crafted clips and checks the summary, and the warnings left in the log,
 * against figures worked by hand or summed file by file. Clips get their bitrate from a chosen
 * duration and a file size stretched to fit, so large videos cost little disk space. The later
 * tests put a named pipe among the videos, which must be counted as unread without holding up the
 * scan, and on Linux without being opened where the listing gives its type.
 */
#include "media/scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#ifdef __linux__
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "os/dir_listing.hpp"
#include "os/paths.hpp"
#include "core/numbers.hpp"
#include "core/settings.hpp"
#include "media/discovery.hpp"
#include "media/mp4_reader.hpp"
#include "mp4_fixtures.hpp"
#include "test_support.hpp"

namespace klipsor {
namespace {
using namespace test;
// Gives each test an empty "tree" folder to scan and a log file beside it. The log lies outside
// the tree, so a scan never meets it. KL_LOG is global and is restored in TearDown, which runs
// even when a test stops at a failed assertion.
class Scan : public TempDirTest {
protected:
    std::string saved_log;
    void SetUp() override {
        TempDirTest::SetUp();
        saved_log = KL_LOG;
        KL_LOG = path("server.log");
        std::filesystem::create_directories(to_native(path("tree")));
    }
    void TearDown() override {
        KL_LOG = saved_log;
        TempDirTest::TearDown();
    }
    // An MP4 of the given duration whose size makes the wanted bitrate (a sparse file).
    void clip(std::string const& name, double seconds, std::uint64_t size) {
        std::string const p = join_path(path("tree"), name);
        // The header counts milliseconds, so 100 s is stored as 100000. The size passed in must
        // not be below the 148 bytes written here, or the resize would cut into the movie header.
        // A size of 250,000,000 over 100 s gives 20 Mbit/s.
        write_file(p, ftyp() + box("moov", mvhd(0, 1000, static_cast<std::uint32_t>(seconds * 1000))));
        std::filesystem::resize_file(to_native(p), size);
    }
    std::string log() const { return read_file(KL_LOG); }
};
} // namespace

TEST_F(Scan, SummaryOfAMixedTreeMatchesTheHandWorkedFigures) {
    clip("a_20.mp4", 100, 250000000);  // 20 Mbit/s: selected, 100 x 15.256 / 8 = 190.7 MiB after
    clip("b_10.mp4", 10, 12500000);    // 10 Mbit/s: below the threshold
    clip("c_18.mp4", 10, 22500000);    // exactly 18 Mbit/s: selected
    write_file(join_path(path("tree"), "d.mkv"), std::string(1048576, 'k'));  // no readable bitrate
    // The four files hold 272.8 MiB, 0.27 after division by 1024. The two selected ones hold 259.9
    // MiB and shrink to 190.7 + 19.1 = 209.8, so the estimate is 272.8 - 259.9 + 209.8 = 222.7
    // MiB, or 0.22, and 50.1 MiB, or 0.05, is freed. The source bitrate averages only the selected
    // files: (20 + 18) / 2 = 19.
    ScanSummary const s = do_scan(path("tree"), 18, 15);
    EXPECT_EQ(scan_summary_json(s), "{\"count\": 4, \"total_gb\": 0.27, \"will_compress\": 2, \"will_skip\": 2, "
                                    "\"est_gb\": 0.22, \"free_gb\": 0.05, \"src_mbps\": 19.0}");
    std::string const text = log();
    EXPECT_NE(text.find("] ДИАГ 'a_20.mp4' mp4box_read=True dur=100.00 мбит=20.0"), std::string::npos) << text;
    // The example is the first file of the list, although its own bitrate was read.
    EXPECT_NE(text.find("] ВНИМАНИЕ: у 1 из 4 файлов не прочитался битрейт (пример: a_20.mp4)"), std::string::npos) << text;
}

TEST_F(Scan, EmptyTreeGivesZerosWithoutDiagnostics) {
    // With no file selected the average bitrate has nothing to divide by and must still be 0.0.
    EXPECT_EQ(scan_summary_json(do_scan(path("tree"), 18)),
              "{\"count\": 0, \"total_gb\": 0.0, \"will_compress\": 0, \"will_skip\": 0, \"est_gb\": 0.0, "
              "\"free_gb\": 0.0, \"src_mbps\": 0.0}");
    EXPECT_EQ(log(), "");
}

TEST_F(Scan, MatroskaOnlyTreeIsAllSkippedAndWarned) {
    for (auto const* n : {"a.mkv", "b.avi", "c.mkv"}) write_file(join_path(path("tree"), n), std::string(2097152, 'k'));
    ScanSummary const s = do_scan(path("tree"), 18);
    EXPECT_EQ(s.will_skip, 3);
    // Nothing is selected, so no part of the total is replaced by an estimate; both sides are 6
    // MiB, rounded to 0.01.
    EXPECT_EQ(s.est_gb, s.total_gb);
    EXPECT_EQ(s.free_gb, 0.0);
    EXPECT_NE(log().find("ВНИМАНИЕ: у 3 из 3 файлов не прочитался битрейт (пример: a.mkv)"), std::string::npos);
}

TEST_F(Scan, ACapAboveTheSourcesFreesANegativeAmountShownAsMinusZero) {
    clip("a.mp4", 10, 20000000);  // 16 Mbit/s; at a cap of 15.3 the estimate is a little larger
    ScanSummary const s = do_scan(path("tree"), 15, 15.3);
    // The estimate is 10 x 15.556 / 8 = 19.45 MiB against 19.07 MiB now, so about -0.0004 is
    // freed, which rounds to minus zero. Since -0.0 == 0.0, a comparison could not see the sign.
    EXPECT_TRUE(std::signbit(s.free_gb));
    EXPECT_NE(scan_summary_json(s).find("\"free_gb\": -0.0,"), std::string::npos);
    EXPECT_EQ(s.src_mbps, 16.0);
}

// Enough files for the measuring to be shared out: every file is measured once, and the sums are
// those of the list taken in order.
TEST_F(Scan, AScanOfManyFilesSumsEachFileOnceInListOrder) {
    // Numbering from 1000 keeps four digits in every name, so sorting by name keeps the order of
    // i. Durations cycle through 1 to 7 s while sizes grow, which puts clips on both sides of the
    // threshold: clip 0 has 8 Mbit/s, clip 6 about 1.5.
    for (int i = 0; i < 300; ++i)
        clip("c" + std::to_string(1000 + i) + ".mp4", 1 + i % 7, 1000000 + 7919ULL * static_cast<std::uint64_t>(i) * i);
    write_file(join_path(path("tree"), "z.mkv"), "k");
    double total_mb = 0.0, selected_mb = 0.0, new_mb = 0.0, bitrate_sum = 0.0;
    long long compress = 0;
    // The reference is summed in one pass in list order. Adding doubles in another order can
    // change the last bits, so the order is part of what is compared.
    for (auto const& file : collect(path("tree"))) {
        FileInfo const info = file_info(file);
        double const size_mb = static_cast<double>(info.size) / 1048576.0;
        total_mb += size_mb;
        // The total is taken before this check because skipped files count towards it too.
        if (!selected(info.bitrate, 4)) continue;
        ++compress;
        selected_mb += size_mb;
        bitrate_sum += info.bitrate;
        new_mb += info.duration * (2 + 0.256) / 8.0;
    }
    ScanSummary const s = do_scan(path("tree"), 4, 2);
    EXPECT_EQ(s.count, 301);
    EXPECT_EQ(s.will_compress, compress);
    EXPECT_EQ(s.will_skip, 301 - compress);
    EXPECT_EQ(s.total_gb, human_gb(total_mb));
    EXPECT_EQ(s.est_gb, human_gb(total_mb - selected_mb + new_mb));
    EXPECT_EQ(s.src_mbps, round_places(bitrate_sum / static_cast<double>(compress), 1));
    // These two bounds keep the test meaningful: at least one clip is selected and at least one is
    // not.
    EXPECT_GT(compress, 0);
    EXPECT_LT(compress, 300);
}

TEST(ScanRounding, HumanGbRoundsToTwoPlaces) {
    // 0.125 and 0.375 are exact in binary, so both are true ties, and they go to the even digit:
    // down to 0.12, up to 0.38.
    EXPECT_EQ(human_gb(1024.0 * 0.125), 0.12);
    EXPECT_EQ(human_gb(1024.0 * 0.375), 0.38);
    EXPECT_EQ(human_gb(0.0), 0.0);
}
#ifndef _WIN32
TEST_F(Scan, ANamedPipeAmongTheVideosCountsAsUnreadAndTheScanEnds) {
    clip("a_20.mp4", 100, 250000000);
    ScanSummary s;
    EXPECT_TRUE(returns_beside_fifo(join_path(path("tree"), "pipe.mp4"), [&] { s = do_scan(path("tree"), 18, 15); },
                                    std::chrono::seconds(30)));
    // The pipe counts as a skipped file with no bitrate. The warning still gives a_20.mp4 as its
    // example, being the first in the list.
    EXPECT_EQ(s.count, 2);
    EXPECT_EQ(s.will_compress, 1);
    EXPECT_EQ(s.will_skip, 1);
    EXPECT_NE(log().find("ВНИМАНИЕ: у 1 из 2 файлов не прочитался битрейт (пример: a_20.mp4)"), std::string::npos) << log();
}
#endif
#ifdef __linux__
namespace {
// The names of the entries of `dir` that were opened while `fn` ran.
std::set<std::string> opened_while(std::string const& dir, std::function<void()> const& fn) {
    // Non-blocking, so that the read loop below ends once the queue is drained instead of waiting
    // for another event. The watch has to be in place before fn runs, since earlier opens are not
    // reported.
    int const watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(::inotify_add_watch(watch, dir.c_str(), IN_OPEN), 0);
    fn();
    std::set<std::string> names;
    // The buffer is read through inotify_event pointers and needs their alignment.
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char const* p = buf; p < buf + got;) {
            auto const* e = reinterpret_cast<inotify_event const*>(p);
            // An event for the watched folder itself, such as opening it to list it, carries no
            // name and is left out.
            if (e->len) names.insert(e->name);
            // Records vary in length: len counts the name with its padding, so the next one starts
            // that far behind the fixed part.
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    return names;
}
} // namespace

TEST_F(Scan, AnEntryThatTheListingNamesAPipeIsNotOpened) {
    clip("a_20.mp4", 100, 250000000);
    ASSERT_EQ(::mkfifo(join_path(path("tree"), "pipe.mp4").c_str(), 0600), 0);
    // The test rests on the listing marking the pipe as not_a_file; where no entry is marked,
    // there is nothing to check.
    auto const entries = list_directory(path("tree")).entries;
    if (std::none_of(entries.begin(), entries.end(), [](DirEntry const& e) { return e.not_a_file; }))
        GTEST_SKIP() << "the listing of this file system does not give the entries' types";
    ScanSummary s;
    std::set<std::string> const opened = opened_while(path("tree"), [&] { s = do_scan(path("tree"), 18, 15); });
    EXPECT_EQ(opened, std::set<std::string>{"a_20.mp4"});  // the watch sees the clip's opens
    EXPECT_EQ(s.count, 2);
    EXPECT_EQ(s.will_compress, 1);
    EXPECT_NE(log().find("ВНИМАНИЕ: у 1 из 2 файлов не прочитался битрейт (пример: a_20.mp4)"), std::string::npos) << log();
}
#endif
} // namespace klipsor
