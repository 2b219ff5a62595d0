#include "media/scan.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/numbers.hpp"
#include "os/paths.hpp"
#include "media/discovery.hpp"
#include "media/mp4_reader.hpp"

namespace klipsor {
namespace {
// Measuring waits on the drive far more than it computes: a few threads keep several files'
// reads in flight, which counts most on a cold disk or a network share.
constexpr unsigned MEASURING_THREADS = 4;
constexpr size_t FILES_PER_THREAD_AT_LEAST = 64;

// What a pipe, socket or device measures: the listing has said so, so it is not opened. Any
// other entry is opened, and the open file's own type decides, as the listing may be out of date.
FileInfo measure(Candidate const& c) { return c.not_a_file ? FileInfo() : file_info(c.path); }

// Each file's measurement in the list's own order, so that the sums below are added in that
// order and come out the same however the work was shared.
std::vector<FileInfo> measure_all(std::vector<Candidate> const& files) {
    std::vector<FileInfo> infos(files.size());
    size_t const threads = std::min<size_t>(MEASURING_THREADS, files.size() / FILES_PER_THREAD_AT_LEAST);
    std::vector<std::exception_ptr> failures(std::max<size_t>(threads, 1));
    auto measure_share = [&](size_t share, size_t shares) {
        try {
            for (size_t i = share; i < files.size(); i += shares) infos[i] = measure(files[i]);
        } catch (...) {
            failures[share] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    for (size_t share = 1; share < threads; ++share) {
        try {
            helpers.emplace_back(measure_share, share, threads);
        } catch (std::exception const&) {
            break;  // no more threads: the shares not started are measured here
        }
    }
    size_t const started = helpers.size() + 1;
    for (size_t share = started; share < std::max<size_t>(threads, 1); ++share) measure_share(share, threads);
    measure_share(0, std::max<size_t>(threads, 1));
    for (auto& t : helpers) t.join();
    for (auto const& failure : failures)
        if (failure) std::rethrow_exception(failure);
    return infos;
}
} // namespace

double human_gb(double mb) { return round_places(mb / 1024.0, 2); }

ScanSummary do_scan(std::string const& folder, double threshold, double bitrate) {
    std::vector<Candidate> const files = collect_candidates(folder);
    // The diagnostic asks the first file as it is, whatever the listing said of it.
    if (!files.empty()) diag_probe(files.front().path);
    std::vector<FileInfo> const infos = measure_all(files);
    double total_mb = 0.0, selected_mb = 0.0, new_mb = 0.0, bitrate_sum = 0.0;
    long long compress = 0, skip = 0, unread = 0;
    for (FileInfo const& info : infos) {
        double const size_mb = static_cast<double>(info.size) / 1048576.0;
        total_mb += size_mb;
        if (info.bitrate <= 0) ++unread;
        if (selected(info.bitrate, threshold)) {
            ++compress;
            selected_mb += size_mb;
            bitrate_sum += info.bitrate;
            // Seconds x Mbit/s / 8 is megabytes, added to the MiB sums as it is (the estimate's rule).
            new_mb += info.duration * (bitrate + 0.256) / 8.0;
        } else {
            ++skip;
        }
    }
    double const after_mb = total_mb - selected_mb + new_mb;
    double const freed_mb = selected_mb - new_mb;
    if (!files.empty() && unread > 0)
        logline("ВНИМАНИЕ: у " + std::to_string(unread) + " из " + std::to_string(files.size()) +
                " файлов не прочитался битрейт (пример: " + base_name(files.front().path) + ")");
    ScanSummary s;
    s.count = static_cast<long long>(files.size());
    s.total_gb = human_gb(total_mb);
    s.will_compress = compress;
    s.will_skip = skip;
    s.est_gb = human_gb(after_mb);
    s.free_gb = human_gb(freed_mb);
    s.src_mbps = compress ? round_places(bitrate_sum / static_cast<double>(compress), 1) : 0.0;
    return s;
}

std::string scan_summary_json(ScanSummary const& s) {
    return JsonObject()
        .add("count", s.count)
        .add("total_gb", s.total_gb)
        .add("will_compress", s.will_compress)
        .add("will_skip", s.will_skip)
        .add("est_gb", s.est_gb)
        .add("free_gb", s.free_gb)
        .add("src_mbps", s.src_mbps)
        .str();
}
} // namespace klipsor
