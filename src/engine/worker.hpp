// The batch worker: one job over a folder tree, from listing and measuring to one log entry per
// file, published step by step in STATE. Runs on a background thread started by "/start".
#pragma once
#include <cstdint>
#include <string>

namespace klipsor {
void worker(std::string const& folder, std::string const& mode, int bitrate, double threshold, std::string const& preset,
            bool dryrun, bool bit10 = false);

// The worker's figures for one re-encoded file of `size` bytes that became `new_size` bytes.
// Not lighter: the original is kept and the file skipped.
bool not_lighter(std::uint64_t size, std::uint64_t new_size);
// A replaced file's log detail ("300.0 → 120.4 МБ (−59%)") and its share of saved_mb, the
// difference of the two sizes as rounded for the detail.
struct Saving {
    std::string detail;
    double saved_mb = 0.0;
};
Saving saving(std::uint64_t size, std::uint64_t new_size);
} // namespace klipsor
