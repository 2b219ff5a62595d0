// The originals that earlier jobs set aside in trash and backup trees below a folder: found, and
// on request deleted, each only while its re-encoded file still stands in its place. A tree
// "_TRASH_Клипсор" or "_ORIG" in a folder P keeps the original of P/rel at tree/rel. No link,
// junction or mount point is walked or deleted through.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace klipsor {
struct OriginalsFound {
    long long count = 0;               // regular files in the trees
    std::uint64_t bytes = 0;
    std::vector<std::string> folders;  // full paths of the trees, nested ones too, sorted
};
OriginalsFound find_originals(std::string const& folder);

struct KeptOriginal {
    std::string path;
    std::string why;
};
struct Reclaimed {
    long long removed = 0;
    std::uint64_t bytes = 0;
    std::vector<KeptOriginal> kept;
    std::optional<std::uint64_t> free_before, free_after;
    bool stopped = false;
};
// Told of each original before it is looked at (its number from 1, the total, its base name);
// answers false to stop there, leaving it and all after it as they are.
using ReclaimStep = std::function<bool(long long idx, long long total, std::string const& name)>;
// Deletes each original of `folder`'s trees for which why_keep answers "", logging each deletion,
// then removes the trees' folders that are left empty.
Reclaimed reclaim_originals(std::string const& folder, ReclaimStep const& step);

// "" when the original may be deleted: its re-encoded file is a regular file, smaller than it, and
// a video whose duration (probe query) is within 3 % of the original's. Otherwise why it stays.
std::string why_keep(std::string const& original, std::string const& encoded);
} // namespace klipsor
