/*
 * Frees the space taken by originals that earlier replacements set aside. find_trees locates the
 * trees, and tree_files pairs each regular file in them with the path where its re-encoded file
 * must stand; counting and deleting both build on these two walks. reclaim_originals fixes its
 * whole list first, then asks why_keep about each file right before deleting it, so the answer
 * reflects the disk at that moment. Folders are removed after the files. A file that fails a check
 * or cannot be deleted stays, and its reason goes into the result.
 */
#include "engine/reclaim.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/log.hpp"
#include "core/numbers.hpp"
#include "core/tools.hpp"
#include "engine/encode.hpp"
#include "engine/replace.hpp"
#include "os/dir_listing.hpp"
#include "os/file_ops.hpp"
#include "os/paths.hpp"

namespace klipsor {
namespace fs = std::filesystem;

namespace {
// The comparison is exact, case included: a folder named "_orig" is walked like an ordinary one.
bool is_tree_name(std::string const& name) { return name == TRASH_FOLDER || name == BACKUP_FOLDER; }

struct Tree {
    std::string path;        // P/_TRASH_Клипсор or P/_ORIG
    std::string job_folder;  // P
};

// Every trash and backup tree below `folder`. A tree's own content is the originals, so it is not
// searched for further trees. Iterative, so a deep folder cannot exhaust the stack.
std::vector<Tree> find_trees(std::string const& folder) {
    std::vector<Tree> trees;
    // The starting folder's own name is not tested, so choosing a tree itself finds only trees
    // nested inside it.
    std::vector<std::string> pending = {folder};
    while (!pending.empty()) {
        // A copy, because pop_back destroys the element and a later push_back may reallocate the
        // vector.
        std::string const dir = pending.back();
        pending.pop_back();
        for (auto const& e : list_directory(dir).entries) {
            if (!e.walkable) continue;
            std::string const path = join_path(dir, e.name);
            if (is_tree_name(e.name)) trees.push_back({path, dir});
            else pending.push_back(path);
        }
    }
    std::sort(trees.begin(), trees.end(), [](Tree const& a, Tree const& b) { return a.path < b.path; });
    return trees;
}

struct Original {
    std::string path;
    std::string encoded;  // where its re-encoded file must stand
    std::uint64_t size = 0;
};

// A regular file, not a link to one.
std::optional<std::uint64_t> regular_size(std::string const& path) {
    std::error_code ec;
    auto const st = fs::symlink_status(to_native(path), ec);
    if (ec || !fs::is_regular_file(st)) return std::nullopt;
    auto const size = fs::file_size(to_native(path), ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(size);
}

// The tree's files, each with the place of its re-encoded file; `others` gets what is no regular
// file. `dirs` gets the tree's folders, deepest last.
void tree_files(Tree const& tree, std::vector<Original>& files, std::vector<std::string>* others,
                std::vector<std::string>* dirs) {
    struct Pending {
        std::string dir, encoded_dir;
    };
    // Two paths descend in step: from P/_ORIG with P, entering "a" gives P/_ORIG/a with P/a, so
    // P/_ORIG/a/b.mp4 is paired with P/a/b.mp4.
    std::vector<Pending> pending = {{tree.path, tree.job_folder}};
    while (!pending.empty()) {
        Pending const p = pending.back();
        pending.pop_back();
        if (dirs) dirs->push_back(p.dir);
        for (auto const& e : list_directory(p.dir).entries) {
            std::string const path = join_path(p.dir, e.name);
            if (e.walkable) {
                pending.push_back({path, join_path(p.encoded_dir, e.name)});
                continue;
            }
            // A folder that may not be entered, a link and a file whose size cannot be read all
            // end up without a size, so they go to `others` and never become candidates for
            // deletion.
            auto const size = e.is_dir ? std::nullopt : regular_size(path);
            if (size) files.push_back({path, join_path(p.encoded_dir, e.name), *size});
            else if (others) others->push_back(path);
        }
    }
}

// No output, text that is not a number, and a zero or negative value all count as no duration,
// which makes why_keep keep the original.
std::optional<double> probed_duration(std::string const& path) {
    auto const lines = probe_path(path, "format=duration");
    if (lines.empty()) return std::nullopt;
    auto const d = parse_real(trim_space(lines.front()));
    if (!d || *d <= 0) return std::nullopt;
    return d;
}

// Windows refuses to delete a read-only file, which an original that was read-only still is.
bool delete_file(std::string const& path, std::string& error) {
    std::error_code ec;
    if (fs::remove(to_native(path), ec)) return true;
    fs::permissions(to_native(path), fs::perms::owner_write, fs::perm_options::add, ec);
    ec.clear();
    if (fs::remove(to_native(path), ec)) return true;
    // remove() also returns false, with no error set, when nothing exists at the path; that case
    // gets the fixed text.
    error = ec ? ec.message() : "файл не найден";
    return false;
}
} // namespace

// Counts every regular file without asking why_keep, so the totals can exceed what
// reclaim_originals will actually delete.
OriginalsFound find_originals(std::string const& folder) {
    OriginalsFound found;
    for (auto const& tree : find_trees(folder_path(folder))) {
        std::vector<Original> files;
        tree_files(tree, files, nullptr, nullptr);
        found.folders.push_back(tree.path);
        found.count += static_cast<long long>(files.size());
        for (auto const& f : files) found.bytes += f.size;
    }
    return found;
}

// The first failed check gives the reason. File sizes are compared before the two probes, so a
// missing or larger file costs no probe.
std::string why_keep(std::string const& original, std::string const& encoded) {
    auto const size = regular_size(original);
    if (!size) return "оригинал не обычный файл";
    std::error_code ec;
    // The entry itself is examined, not its target: a dangling link counts as present and gets the
    // next reason, while a status that cannot be read counts as absent.
    if (!fs::exists(fs::symlink_status(to_native(encoded), ec))) return "сжатого файла нет на месте оригинала";
    auto const new_size = regular_size(encoded);
    if (!new_size) return "на месте оригинала не обычный файл";
    // Equal sizes keep the original too. That covers a backup that is a hard link to the very file
    // still at the original's path, where both sizes are the same.
    if (*new_size >= *size) return "файл на месте оригинала не меньше его";
    auto const duration = probed_duration(original);
    if (!duration) return "длительность оригинала не читается";
    auto const new_duration = probed_duration(encoded);
    if (!new_duration) return "файл на месте оригинала не читается как видео";
    if (!duration_matches(*duration, *new_duration)) return "длительность файла на месте оригинала не совпадает";
    return "";
}

Reclaimed reclaim_originals(std::string const& chosen, ReclaimStep const& step) {
    std::string const folder = folder_path(chosen);
    Reclaimed out;
    out.free_before = free_space_bytes(folder);
    std::vector<Tree> const trees = find_trees(folder);
    std::vector<Original> files;
    std::vector<std::string> others, dirs;
    for (auto const& tree : trees) tree_files(tree, files, &others, &dirs);
    std::sort(files.begin(), files.end(), [](Original const& a, Original const& b) { return a.path < b.path; });
    // These are reported as kept but are not part of `total`, so the step callback never hears of
    // them.
    for (auto const& o : others) out.kept.push_back({o, "не обычный файл: не тронут"});
    logline("удаление оригиналов: " + std::to_string(files.size()) + " файлов в " + std::to_string(trees.size()) +
            " папках под " + folder);
    long long const total = static_cast<long long>(files.size());
    for (long long i = 0; i < total; ++i) {
        Original const& f = files[static_cast<size_t>(i)];
        if (!step(i + 1, total, base_name(f.path))) {
            out.stopped = true;
            // Starts at i because the file just announced was not examined either. Removed plus
            // kept therefore always equals files plus others: with 10 files, 2 others and a stop
            // at number 4 after 3 deletions, kept holds 2 + 7 = 9.
            for (long long j = i; j < total; ++j) out.kept.push_back({files[static_cast<size_t>(j)].path, "остановлено"});
            break;
        }
        std::string why = why_keep(f.path, f.encoded);
        if (why.empty()) {
            std::string error;
            if (delete_file(f.path, error)) {
                out.removed += 1;
                out.bytes += f.size;
                logline("удалён оригинал '" + f.path + "' (" + std::to_string(f.size) + " байт)");
                continue;
            }
            // A failed deletion is logged and listed like a refusal, and the loop goes on to the
            // next file.
            why = "не удалось удалить: " + error;
        }
        logline("оригинал оставлен '" + f.path + "': " + why);
        out.kept.push_back({f.path, why});
    }
    // Deepest first, so a folder emptied by its children's removal goes too; a folder that still
    // holds anything stays (remove() deletes only an empty one).
    std::sort(dirs.begin(), dirs.end(), [](std::string const& a, std::string const& b) { return a.size() > b.size(); });
    // Sorting by length is enough, since a child's path is longer than its parent's: P/_ORIG/a
    // comes before P/_ORIG. This also runs after a stop, and a folder that cannot be removed is
    // silently left.
    for (auto const& d : dirs) {
        std::error_code ec;
        fs::remove(to_native(d), ec);
    }
    out.free_after = free_space_bytes(folder);
    logline("удаление оригиналов завершено: удалено " + std::to_string(out.removed) + ", " + std::to_string(out.bytes) +
            " байт, оставлено " + std::to_string(out.kept.size()) + (out.stopped ? " (остановлено)" : ""));
    return out;
}
} // namespace klipsor
