#include "media/scan.hpp"

#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/numbers.hpp"
#include "os/paths.hpp"
#include "media/discovery.hpp"
#include "media/mp4_reader.hpp"

namespace klipsor {
double human_gb(double mb) { return round_places(mb / 1024.0, 2); }

ScanSummary do_scan(std::string const& folder, double threshold, double bitrate) {
    std::vector<std::string> const files = collect(folder);
    if (!files.empty()) diag_probe(files.front());
    double total_mb = 0.0, selected_mb = 0.0, new_mb = 0.0, bitrate_sum = 0.0;
    long long compress = 0, skip = 0, unread = 0;
    for (auto const& path : files) {
        FileInfo const info = file_info(path);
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
                " файлов не прочитался битрейт (пример: " + base_name(files.front()) + ")");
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
