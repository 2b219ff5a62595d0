// The quick estimate of what a job would free: counts, sizes before and after, mean bitrate,
// from each file's size and duration alone.
#pragma once
#include <string>

namespace klipsor {
struct ScanSummary {
    long long count = 0;
    double total_gb = 0.0;
    long long will_compress = 0;
    long long will_skip = 0;
    double est_gb = 0.0;
    double free_gb = 0.0;
    double src_mbps = 0.0;
};

// The selection rule shared with the worker: at or above the threshold, and greater than 0.
inline bool selected(double bitrate_mbps, double threshold_mbps) { return bitrate_mbps >= threshold_mbps && bitrate_mbps > 0; }

ScanSummary do_scan(std::string const& folder, double threshold, double bitrate = 15.0);
// MiB to GiB, rounded to 2 places.
double human_gb(double mb);
// The summary as the JSON object of the scan answer, members in order.
std::string scan_summary_json(ScanSummary const& s);
} // namespace klipsor
