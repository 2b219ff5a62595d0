// The batch worker: one job over a folder tree, from listing and measuring to one log entry per
// file, published step by step in STATE. Runs on a background thread started by "/start".
#pragma once
#include <string>

namespace klipsor {
void worker(std::string const& folder, std::string const& mode, int bitrate, double threshold, std::string const& preset,
            bool dryrun, bool bit10 = false);
} // namespace klipsor
