#include "media/discovery.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/paths.hpp"
#include "core/settings.hpp"

namespace klipsor {
namespace {
// Directories whose path holds one of these words, anywhere, give nothing: the backup and trash
// folders of our own replacements, and preview folders of other tools.
constexpr char const* EXCLUDING_WORDS[] = {"_ORIG", "_TRASH_Клипсор", "Video Previews"};
constexpr char const* SKIPPED_PREFIXES[] = {"._", ".kltmp_"};

bool excluded(std::string const& dir_path) {
    for (char const* w : EXCLUDING_WORDS)
        if (dir_path.find(w) != std::string::npos) return true;
    return false;
}

} // namespace

bool is_candidate_name(std::string const& name) {
    for (char const* p : SKIPPED_PREFIXES)
        if (name.starts_with(p)) return false;
    std::string const lower = ascii_lower(name);
    for (auto const& ext : VIDEO_EXT)
        if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) return true;
    return false;
}

std::vector<std::string> collect(std::string const& folder) {
    std::vector<std::string> out;
    std::vector<std::string> pending = {folder};
    // Top-down, one listing per directory; a directory that cannot be listed gives nothing.
    while (!pending.empty()) {
        std::string const dir = std::move(pending.back());
        pending.pop_back();
        if (excluded(dir)) continue;  // and so is everything below it
        std::error_code ec;
        std::filesystem::directory_iterator it(to_native(dir), ec);
        if (ec) continue;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::string const name = to_utf8(it->path().filename());
            std::error_code type_ec;
            bool const is_dir = it->is_directory(type_ec);  // follows a link, to tell dirs from files
            if (is_dir) {
                // Links to directories are listed as directories but not walked into.
                if (!it->is_symlink(type_ec)) pending.push_back(join_path(dir, name));
                continue;
            }
            if (is_candidate_name(name)) out.push_back(join_path(dir, name));
        }
    }
    // Plain byte order of UTF-8, which is code point order.
    std::sort(out.begin(), out.end());
    return out;
}
} // namespace klipsor
