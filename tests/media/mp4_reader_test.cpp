/*
 * Writes crafted MP4 bytes into the test folder and checks what the reader measures: the duration
 * alone, the size and bitrate with it, and the diagnostic lines in the log. Input that cannot be
 * measured, be it a missing file, another container or a broken box, must come out as zeros. Tests
 * that look at the log point the global KL_LOG at a file of their own and put it back before they
 * check the text.
 */
#include "media/mp4_reader.hpp"

#include <gtest/gtest.h>

#include "os/paths.hpp"
#include "core/settings.hpp"
#include "mp4_fixtures.hpp"
#include "test_support.hpp"

namespace klipsor {
namespace {
using namespace test;
class Mp4Reader : public TempDirTest {};
} // namespace

TEST_F(Mp4Reader, DurationFromCraftedLayouts) {
    // 60000 units at 1000 a second make 60 s. The cases that end in this box and still want 0.0
    // show that the walk gave up, or had its answer, before reaching it.
    std::string const moov60 = box("moov", mvhd(0, 1000, 60000));
    struct Case { std::string name; std::string bytes; double want; };
    // Offset 16 in the version 2 case is the version byte of mvhd, behind two 8-byte box headers.
    // In the all-ones case UINT64_MAX has no exact double and rounds to 2^64, as does the literal
    // it is compared with. A "free" box of size 0 swallows the moov behind it, so the answer is 0
    // and not 60, while a moov of size 0 is itself read to the end: 7000 / 1000 = 7.
    std::vector<Case> const cases = {
        {"faststart v0", ftyp() + moov60 + box("mdat", std::string(100, 'x')), 60.0},
        {"v1 90 kHz", ftyp() + box("moov", mvhd(1, 90000, 5400000)), 60.0},
        {"moov after 64-bit mdat", ftyp() + box64("mdat", std::string(3000, 'm')) + moov60, 60.0},
        {"mvhd after other children", box("moov", box("trak", std::string(40, 't')) + mvhd(0, 600, 1500)), 2.5},
        {"timescale 0", box("moov", mvhd(0, 0, 60000)), 0.0},
        {"duration 0 (fragmented)", box("moov", mvhd(0, 1000, 0)), 0.0},
        {"version 2 reads 32-bit fields", box("moov", mvhd(0, 1000, 4000)).replace(16, 1, "\x02"), 4.0},
        {"all-ones duration is divided", box("moov", mvhd(1, 1, UINT64_MAX)), 18446744073709551615.0},
        {"first moov without mvhd decides", box("moov", box("trak", "")) + moov60, 0.0},
        {"size 5 ahead of moov", be32(5) + "free" + moov60, 0.0},
        {"largesize below 16", be32(1) + "free" + be64(12) + moov60, 0.0},
        {"size 0 runs to the end", be32(0) + "free" + moov60, 0.0},
        {"size 0 moov runs to the end", be32(0) + "moov" + mvhd(0, 1000, 7000), 7.0},
        {"moov with an impossible size still handled", be32(3) + "moov" + mvhd(0, 1000, 9000), 0.0},
        {"shorter than 8 bytes", "ftyp", 0.0},
        {"empty", "", 0.0},
        {"matroska", "\x1A\x45\xDF\xA3" + std::string(200, '\x42'), 0.0},
        {"avi", "RIFF" + be32(1000) + "AVI LIST" + std::string(100, '\0'), 0.0},
    };
    // Each case goes through the same clip.mp4, so the trace is what names the layout that failed.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("clip.mp4"), c.bytes);
        EXPECT_EQ(mp4_duration(path("clip.mp4")), c.want);
    }
}

TEST_F(Mp4Reader, FieldsCutShortByTheEndOfTheFileAreFormedFromWhatCameBack) {
    // Version 0: version, flags, 8 bytes of times, then timescale 1000 and the duration's first
    // two bytes 0x00 0x01: duration 1 (from the two bytes), so 0.001 s.
    std::string const head = std::string("\0\0\0\0", 4) + std::string(8, '\0') + be32(1000) + std::string("\x00\x01", 2);
    // Both boxes announce 200 bytes, but the file ends 18 bytes into the mvhd payload. The two
    // duration bytes that came back form 0x0001, so 1 / 1000 = 0.001 s; padded with zeros to four
    // bytes they would read 0x00010000 and give 65.536 s.
    write_file(path("cut.mp4"), be32(200) + "moov" + be32(200) + "mvhd" + head);
    EXPECT_DOUBLE_EQ(mp4_duration(path("cut.mp4")), 0.001);
    // The version byte itself missing: the measurement fails.
    write_file(path("nover.mp4"), be32(200) + "moov" + be32(200) + "mvhd");
    EXPECT_EQ(mp4_duration(path("nover.mp4")), 0.0);
}

TEST_F(Mp4Reader, FileInfoGivesSizeDurationAndBitrate) {
    // 150,000,000 bytes over 60 s: 20.0 Mbit/s. A sparse file keeps the test small on disk.
    std::string const p = path("big.mp4");
    write_file(p, ftyp() + box("moov", mvhd(0, 1000, 60000)));
    // Growing the file adds zeros behind moov, so the header stays readable and only the size
    // changes.
    std::filesystem::resize_file(to_native(p), 150000000);
    FileInfo const info = file_info(p);
    EXPECT_EQ(info.size, 150000000u);
    EXPECT_EQ(info.duration, 60.0);
    EXPECT_DOUBLE_EQ(info.bitrate, 20.0);

    write_file(path("a.mkv"), std::string(4096, 'k'));
    // A size without a duration: the bitrate must be reported as 0, not as a quotient by zero.
    FileInfo const mkv = file_info(path("a.mkv"));
    EXPECT_EQ(mkv.size, 4096u);
    EXPECT_EQ(mkv.duration, 0.0);
    EXPECT_EQ(mkv.bitrate, 0.0);

    FileInfo const missing = file_info(path("missing.mp4"));
    EXPECT_EQ(missing.size, 0u);
    EXPECT_EQ(missing.bitrate, 0.0);
}

TEST_F(Mp4Reader, ReadsOnlyHeadersWithAHandfulOfReads) {
    std::string const p = path("moov-last.mp4");
    // The udta box ahead of mvhd makes the walk step over one child, which accounts for one of the
    // reads counted below.
    std::string const moov = box("moov", box("udta", "x") + mvhd(1, 90000, 900000));
    write_file(p, ftyp() + box("free", std::string(64, '\0')) + box64("mdat", std::string(1 << 20, 'm')) + moov);
    auto f = ReadOnlyFile::open(p);
    ASSERT_TRUE(f);
    std::uint64_t size = 0;
    ASSERT_TRUE(f->size(size));
    // The moov box is the last in the file, so its start is the file size less its own length.
    // Adding 8 skips its size and type, leaving the range of its children.
    std::uint64_t const moov_at = size - moov.size();
    EXPECT_DOUBLE_EQ(_parse_moov(*f, moov_at + 8, size), 10.0);
    EXPECT_EQ(f->reads(), 3u);  // udta, mvhd, fields
    EXPECT_EQ(mp4_duration(p), 10.0);
}

TEST_F(Mp4Reader, CyrillicNamesAreRead) {
    std::string const p = path("Отпуск «2024» — море.mp4");
    write_file(p, ftyp() + box("moov", mvhd(0, 1000, 2000)));
    // A file that could not be opened would measure 0, so 2.0 proves that the name reached the
    // file system intact.
    EXPECT_EQ(mp4_duration(p), 2.0);
    EXPECT_GT(file_info(p).size, 0u);
}

TEST_F(Mp4Reader, DiagnosticLinesNameTheFileAndTheMeasurement) {
    std::string const saved = KL_LOG;
    KL_LOG = path("server.log");
    std::string const p = path("клип.mp4");
    // The file comes to 499,948 bytes, which over 2 s is about 2.0 Mbit/s. The check below stops
    // at the label and leaves that figure open.
    write_file(p, ftyp() + box("moov", mvhd(0, 1000, 2000)) + std::string(500000 - 200, 'x'));
    diag_probe(p);
    diag_probe(path("нет.mp4"));
    std::string const log = read_file(KL_LOG);
    KL_LOG = saved;
    // The searches start at the closing bracket, so whatever stands before it in the line may
    // vary. The missing file must leave two lines: the reason it cannot be read, then a
    // measurement of zeros.
    EXPECT_NE(log.find("] ДИАГ 'клип.mp4' mp4box_read=True dur=2.00 мбит="), std::string::npos) << log;
    EXPECT_NE(log.find("] ДИАГ mp4box НЕ может читать 'нет.mp4': "), std::string::npos) << log;
    EXPECT_NE(log.find("] ДИАГ 'нет.mp4' mp4box_read=False dur=0.00 мбит=0.0"), std::string::npos) << log;
}
#ifdef _WIN32
TEST_F(Mp4Reader, ADeviceNameIsNotOpenedAsAFile) {
    // "NUL", like "CON" whose reads wait for typed input, opens a device, not a file on disk.
    std::string error;
    EXPECT_FALSE(ReadOnlyFile::open("NUL", &error));
    EXPECT_EQ(error, NOT_A_FILE);
    EXPECT_EQ(file_info("NUL").size, 0u);
}
#else
TEST_F(Mp4Reader, ANamedPipeMeasuresZeroWithoutWaitingForAWriter) {
    std::string const fifo = path("pipe.mp4");
    std::string const saved = KL_LOG;
    KL_LOG = path("server.log");
    // Both results start with values the test does not want, so zeros and false can only come from
    // the calls in the lambda.
    FileInfo info{1, 1.0, 1.0};
    bool opened = true;
    // A plain blocking open of a pipe for reading waits until a writer comes, hence the time limit
    // around all three calls.
    EXPECT_TRUE(test::returns_beside_fifo(fifo, [&] {
        info = file_info(fifo);
        opened = ReadOnlyFile::open(fifo) != nullptr;
        diag_probe(fifo);
    }, std::chrono::seconds(30)));
    std::string const log = read_file(KL_LOG);
    KL_LOG = saved;
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(info.duration, 0.0);
    EXPECT_EQ(info.bitrate, 0.0);
    EXPECT_FALSE(opened);
    EXPECT_NE(log.find("] ДИАГ mp4box НЕ может читать 'pipe.mp4': не обычный файл"), std::string::npos) << log;
}
#endif
} // namespace klipsor
