#include "media/discovery.hpp"

#include <algorithm>

#include "os/dir_listing.hpp"
#include "core/log.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"

namespace klipsor {
namespace {
// Directories whose path holds one of these words, anywhere, give nothing: the backup and trash
// folders of our own replacements, and preview folders of other tools.
constexpr char const* EXCLUDING_WORDS[] = {"_ORIG", "_TRASH_Клипсор", "Video Previews"};
constexpr char const* SKIPPED_PREFIXES[] = {"._", ".kltmp_"};

bool excluded(std::string const& dir_path) { return excluding_word(dir_path) != nullptr; }
} // namespace

char const* excluding_word(std::string const& dir_path) {
    for (char const* w : EXCLUDING_WORDS)
        if (dir_path.find(w) != std::string::npos) return w;
    return nullptr;
}

bool is_candidate_name(std::string const& name) {
    for (char const* p : SKIPPED_PREFIXES)
        if (name.starts_with(p)) return false;
    std::string const lower = ascii_lower(name);
    for (auto const& ext : VIDEO_EXT)
        if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) return true;
    return false;
}

std::vector<Candidate> collect_candidates(std::string const& folder) {
    std::vector<Candidate> out;
    std::vector<std::string> pending = {folder};
    unsigned unnamed = 0;
    // Top-down, one listing per directory; a directory that cannot be listed gives nothing. Only
    // the directories of the tree itself are entered: a link, junction or mount point is listed
    // as a directory and no more, so the walk never leaves the folder, nor loops.
    while (!pending.empty()) {
        std::string const dir = std::move(pending.back());
        pending.pop_back();
        if (excluded(dir)) continue;  // and so is everything below it
        DirListing const listing = list_directory(folder_path(dir));
        unnamed += listing.unnamed;
        for (auto const& e : listing.entries) {
            if (e.is_dir) {
                if (e.walkable) pending.push_back(join_path(dir, e.name));
            } else if (is_candidate_name(e.name)) {
                out.push_back({join_path(dir, e.name), e.not_a_file});
            }
        }
    }
    if (unnamed)
        logline("Пропущены записи с именем, которое нельзя записать в UTF-8: " + std::to_string(unnamed) + " (папка " +
                folder + ")");
    // Plain byte order of UTF-8, which is code point order.
    std::sort(out.begin(), out.end(), [](Candidate const& a, Candidate const& b) { return a.path < b.path; });
    return out;
}

std::vector<std::string> collect(std::string const& folder) {
    std::vector<std::string> paths;
    for (Candidate& c : collect_candidates(folder)) paths.push_back(std::move(c.path));
    return paths;
}
} // namespace klipsor
