// Scan benchmark: a tree of 10,000 small files (hard links of a few real clips, other files and
// excluded folders), measured in one run against listing the same tree with sizes (find) and
// against one ffprobe per file on a sample. Also counts the reads the box reader makes per MP4.
//
// Usage: scan_bench [work-folder]   (the tree is made there and removed afterwards)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "os/env.hpp"
#include "os/file_io.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "core/settings.hpp"
#include "core/tools.hpp"
#include "media/discovery.hpp"
#include "media/mp4_reader.hpp"
#include "media/scan.hpp"

namespace fs = std::filesystem;
using namespace klipsor;
using Clock = std::chrono::steady_clock;

namespace {
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Only the exact word "faststart" changes the command; with any other layout the muxer keeps its
// default order, moov after mdat.
void make_clip(std::string const& path, char const* layout) {
    // A 2-second clip; "moov-last" leaves the movie header after the media data.
    std::vector<std::string> argv = {FFMPEG, "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc2=s=1280x720:d=2", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0"};
    if (std::string(layout) == "faststart") argv.insert(argv.end(), {"-movflags", "+faststart"});
    // The output path goes last because ffmpeg applies options to the file named after them,
    // -movflags included.
    argv.push_back(path);
    Launch l;
    l.argv = argv;
    run_captured(l, std::chrono::seconds(60));
}

// The shortest run counts, since other load on the machine can only lengthen a run. The 1e9 start
// is merely larger than any real time.
template <class F> double best_of(int runs, F&& f) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto const t0 = Clock::now();
        f();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}
} // namespace

int main(int argc, char** argv) {
    settle_settings(program_file_path());
    KL_LOG = "";
    std::string const base = argc > 1 ? argv[1] : join_path(temp_dir(), "klipsor_scan_bench");
    std::string const tree = join_path(base, "tree");
    // Whatever the work folder holds is deleted here and again at the end, so an argument must not
    // name a folder with contents worth keeping. A missing folder is no error.
    fs::remove_all(to_native(base));
    fs::create_directories(to_native(tree));
    // The two clips lie beside the tree, not in it, so the scan meets only their links; being
    // under the same base keeps both on one volume, which hard links need.
    std::string const clip_a = join_path(base, "a.mp4"), clip_b = join_path(base, "b.mp4");
    make_clip(clip_a, "faststart");
    make_clip(clip_b, "moov-last");
    // 100 folders of 100 entries: 60 MP4 links, 10 .mkv, 20 non-videos, 10 in excluded folders.
    int files = 0;
    for (int d = 0; d < 100; ++d) {
        std::string const sub = join_path(tree, "d" + std::to_string(d));
        std::string const orig = join_path(sub, "_ORIG");
        fs::create_directories(to_native(orig));
        // Even i links clip_b and odd i clip_a, 30 of each per folder, so both layouts weigh the
        // same among the candidates.
        for (int i = 0; i < 60; ++i, ++files)
            fs::create_hard_link(to_native(i % 2 ? clip_a : clip_b), to_native(join_path(sub, "v" + std::to_string(i) + ".mp4")));
        for (int i = 0; i < 10; ++i, ++files) {
            std::FILE* f = std::fopen(join_path(sub, "m" + std::to_string(i) + ".mkv").c_str(), "wb");
            std::fputs("\x1A\x45\xDF\xA3 matroska", f);
            std::fclose(f);
        }
        for (int i = 0; i < 20; ++i, ++files) {
            std::FILE* f = std::fopen(join_path(sub, "n" + std::to_string(i) + ".jpg").c_str(), "wb");
            std::fclose(f);
        }
        // These count towards the 10,000 entries but not the candidates: 100 x (60 + 10) = 7000
        // remain for the scan to look at.
        for (int i = 0; i < 10; ++i, ++files)
            fs::create_hard_link(to_native(clip_a), to_native(join_path(orig, "o" + std::to_string(i) + ".mp4")));
    }

    do_scan(tree, 10, 8);  // warm the cache
    // The counter only grows, so it is read after the warm-up scan to keep that scan's reads out
    // of the difference.
    std::uint64_t const reads_before = ReadOnlyFile::total_reads();
    ScanSummary summary;
    double const scan_s = best_of(5, [&] { summary = do_scan(tree, 10, 8); });
    // The divisor is the run count given to best_of above; the two must change together.
    std::uint64_t const reads = (ReadOnlyFile::total_reads() - reads_before) / 5;

    Launch find;
    // Printing %s makes find look up the size of every file, work that a bare listing of names
    // could skip.
    find.argv = {"find", tree, "-type", "f", "-printf", "%s\n"};
    double const find_s = best_of(5, [&] { run_captured(find, std::chrono::seconds(60)); });

    auto const listed = collect(tree);
    size_t const sample = 50;
    double const probe_s = best_of(1, [&] {
        // Samples are spread evenly over the list: with 7000 candidates the step is 7000 / 50 =
        // 140, giving indexes 0, 140, up to 6860.
        for (size_t i = 0; i < sample; ++i) probe_path(listed[i * (listed.size() / sample)], "format=duration");
    });
    // Scales the sample to the whole list: 2 s for 50 probes would become 2 / 50 x 7000 = 280 s.
    double const probe_all_s = probe_s / sample * static_cast<double>(listed.size());

    // Each difference covers a single mp4_duration call, so no other file read may be put between
    // these lines.
    auto const a = ReadOnlyFile::total_reads();
    mp4_duration(clip_a);
    auto const b = ReadOnlyFile::total_reads();
    mp4_duration(clip_b);
    auto const c = ReadOnlyFile::total_reads();

    std::printf("tree: %d entries, %zu candidates (%lld selected), %zu MP4 files\n", files, listed.size(),
                summary.will_compress, static_cast<size_t>(6000));  // 60 links in each of 100 folders
    std::printf("%-34s %10s %8s\n", "run (best of 5, warm cache)", "seconds", "ratio");
    std::printf("%-34s %10.4f %8.2f\n", "find -type f -printf '%s\\n'", find_s, 1.0);
    std::printf("%-34s %10.4f %8.2f\n", "do_scan", scan_s, scan_s / find_s);
    std::printf("%-34s %10.4f %8.2f\n", "ffprobe per file (extrapolated)", probe_all_s, probe_all_s / find_s);
    // The 7000 is written out by hand and must follow any change to the folder or file counts
    // above.
    std::printf("reads per scan: %llu over 7000 candidates (%.2f per candidate)\n",
                static_cast<unsigned long long>(reads), static_cast<double>(reads) / 7000.0);
    std::printf("reads per MP4: faststart %llu, moov after mdat %llu\n", static_cast<unsigned long long>(b - a),
                static_cast<unsigned long long>(c - b));
    fs::remove_all(to_native(base));
    return 0;
}
