#include "engine/replace.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "os/file_attributes.hpp"
#include "os/file_ops.hpp"
#include "core/job_state.hpp"
#include "core/log.hpp"
#include "os/error_text.hpp"
#include "os/paths.hpp"
#include "core/work_dirs.hpp"
#include "os/process.hpp"
#include "core/settings.hpp"
#include "engine/recycle_bin.hpp"

namespace klipsor {
namespace fs = std::filesystem;

namespace {
struct ReplaceFailure : std::runtime_error {
    explicit ReplaceFailure(std::string const& what, bool no_space = false) : std::runtime_error(what), no_space(no_space) {}
    bool no_space;  // a write found the drive full
};
// The original is no longer the file that was encoded: edited, deleted or replaced meanwhile.
struct OriginalChanged : ReplaceFailure {
    OriginalChanged() : ReplaceFailure(CHANGED_DETAIL) {}
};

void check(FileResult const& r) {
    if (!r.ok) throw ReplaceFailure(r.filename.empty() ? r.error : r.error + ": " + r.filename, r.no_space);
}


// The original's place in the trash or backup tree, made if missing; a name already taken there
// is kept and the arrival gets a free name beside it.
std::string place_in(std::string const& folder, char const* tree, std::string const& original) {
    std::string dir = join_path(folder_path(folder), tree);
    std::string const rel = relative_dir(folder, original);
    if (rel != ".") dir = join_path(dir, rel);
    std::error_code ec;
    fs::create_directories(to_native(dir), ec);
    if (!fs::is_directory(to_native(dir), ec)) throw ReplaceFailure("не удалось создать папку " + dir);
    std::string error;
    std::string const place = free_name(join_path(dir, base_name(original)), &error);
    if (place.empty()) throw ReplaceFailure("нет свободного имени: " + error);
    return place;
}

// The re-encoded file takes the original's dates, permissions and owner before it is seen under
// the original's name. Only a file that would be more open than the original is refused; any
// other attribute that cannot be given is logged once and the replacement goes on.
void give_attributes(std::string const& original, std::string const& temp) {
    AttributesCopied const copied = copy_attributes(original, temp);
    if (!copied.private_enough) throw ReplaceFailure("не удалось задать права не шире, чем у оригинала: " + copied.problems);
    if (!copied.problems.empty())
        logline("ВНИМАНИЕ: атрибуты не перенесены '" + base_name(original) + "': " + copied.problems);
}

// The last step: one rename inside the original's directory replaces the original atomically.
// The platform layer's rename, not std::filesystem's: the Windows runtime's one reports every
// failure but "access denied" as an input/output error, which would hide a file in use.
FileResult rename_over(std::string const& temp, std::string const& original) {
    std::string error;
    Renamed const renamed = rename_on_volume(temp, original, &error);
    if (renamed == Renamed::other_volume) error = error_text(std::make_error_code(std::errc::cross_device_link));
    if (renamed != Renamed::done) return {false, error, original};
    flush_directory(dir_name(original));
    return {true, "", ""};
}
void rename_into_place(std::string const& temp, std::string const& original) { check(rename_over(temp, original)); }

// A file a player holds open without sharing its deletion cannot be renamed over on Windows, and
// a link made for it in the trash or backup tree could not be taken back either: such a file
// fails before anything is made for it.
void require_not_held(std::string const& original) {
    if (held_open_elsewhere(original)) throw ReplaceFailure("файл открыт другой программой: " + original);
}

// Windows refuses to move a read-only file to another volume or to rename over one. The
// original's read-only attribute is lifted for the one step that moves or replaces it, and set
// again on the original when that step fails.
void overwrite_original(std::string const& temp, std::string const& original) {
    bool const read_only = clear_read_only(original);
    FileResult const renamed = rename_over(temp, original);
    if (!renamed.ok && read_only) restore_read_only(original);
    check(renamed);
}
bool recycle_original(std::string const& original) {
    bool const read_only = clear_read_only(original);
    bool const recycled = move_to_trash(original);
    if (!recycled && read_only) restore_read_only(original);
    return recycled;
}
} // namespace

void drop_false_backup(std::string const& original, std::string const& keep) {
    auto const here = file_identity(to_native(original));
    auto const there = file_identity(to_native(keep));
    if (!here || !there || *here != *there) return;
    std::error_code ec;
    fs::remove(to_native(keep), ec);
    if (ec) logline("ВНИМАНИЕ: не удалось убрать ссылку на оригинал '" + keep + "': " + error_text(ec));
    else flush_directory(dir_name(keep));
}

FileResult keep_and_replace(std::string const& temp, std::string const& original, std::string const& keep) {
    bool const read_only = clear_read_only(original);
    FileResult result = keep_original(original, keep, true);
    if (result.ok) {
        result = rename_over(temp, original);
        if (!result.ok) drop_false_backup(original, keep);
    }
    // The attribute goes back to the original wherever it now is: kept after a success; at its
    // path after a failure, unless it had moved already.
    bool const at_its_path = !result.ok && file_identity(to_native(original));
    if (read_only) restore_read_only(at_its_path ? original : keep);
    return result;
}

FileResult keep_original(std::string const& original, std::string const& keep, bool link_allowed) {
    std::error_code ec;
    if (link_allowed) {
        fs::create_hard_link(to_native(original), to_native(keep), ec);
        if (!ec) {
            flush_directory(dir_name(keep));
            return {true, "", ""};
        }
    }
    // No link on this volume (FAT32, exFAT): the original itself moves, which within one volume
    // needs no space; only a move to another volume copies it.
    FileResult const moved = move_file(original, keep);
    if (moved.ok) {
        flush_directory(dir_name(keep));
        flush_directory(dir_name(original));
    }
    return moved;
}

std::string relative_dir(std::string const& folder, std::string const& original) {
    fs::path const rel =
        as_path(normalise_path(dir_name(original))).lexically_relative(as_path(normalise_path(folder_path(folder))));
    std::string const text = to_utf8(rel);
    return text.empty() ? "." : normalise_path(text);
}

std::string trash_script() {
    return "[Console]::OutputEncoding = New-Object Text.UTF8Encoding; "
           "Add-Type -AssemblyName Microsoft.VisualBasic; "
           "[Microsoft.VisualBasic.FileIO.FileSystem]::DeleteFile($env:KL_TRASH_PATH, "
           "[Microsoft.VisualBasic.FileIO.UIOption]::OnlyErrorDialogs, "
           "[Microsoft.VisualBasic.FileIO.RecycleOption]::SendToRecycleBin)";
}

bool move_to_trash(std::string const& path) {
    if (!why_no_recycle_bin(path).empty()) return false;
    logline("в Корзину: '" + base_name(path) + "'");
    std::error_code ec;
    std::string const absolute = to_utf8(fs::absolute(to_native(path), ec));
    Launch l;
    l.argv = {"powershell.exe", "-NoProfile", "-NonInteractive", "-STA", "-Command", trash_script()};
    l.env_set = {{"KL_TRASH_PATH", ec ? path : absolute}};
    Captured const c = run_captured(l, std::chrono::seconds(120));
    if (!c.ran) {
        logline("Корзина не удалась для '" + base_name(path) + "': " + c.error);
        return false;
    }
    return c.exit_status == 0 && !fs::exists(to_native(path), ec);
}

Replaced replace_original(std::string const& folder, std::string const& mode, std::string const& original,
                          std::optional<FileIdentity> const& encoded, std::string const& output,
                          std::string const& work_dir, KeptIn* kept_in) {
    auto guard = ReplacementGuard::enter();
    if (!guard) {
        remove_live_dir(work_dir);
        return Replaced::refused;
    }
    {
        std::scoped_lock lock(LOCK);
        STATE.phase = "замена";
    }
    std::string const temp = join_path(dir_name(original), ".klnew_" + base_name(original));
    try {
        check(move_file(output, temp));
        // The data is on disk before the name can point to it; the directory entry of the
        // temporary name needs no flush of its own, since the final rename's flush covers the
        // same directory.
        if (!flush_file(temp)) throw ReplaceFailure("не удалось сбросить на диск " + temp);
        // A file saved, deleted or put under this name while it was encoded is the user's newer
        // work and stays as it is. Looked at before its attributes are taken, and once more as
        // the last step before the original is touched.
        auto const require_unchanged = [&] {
            if (!encoded || !same_file(to_native(original), *encoded)) throw OriginalChanged();
        };
        require_unchanged();
        give_attributes(original, temp);
        require_unchanged();
        require_not_held(original);
        KeptIn kept = KeptIn::nowhere;
        if (mode == "trash") {
            if (recycle_original(original)) {
                kept = KeptIn::recycle_bin;
                rename_into_place(temp, original);
            } else {
                check(keep_and_replace(temp, original, place_in(folder, TRASH_FOLDER, original)));
                kept = KeptIn::trash_folder;
            }
        } else if (mode == "orig") {
            check(keep_and_replace(temp, original, place_in(folder, BACKUP_FOLDER, original)));
            kept = KeptIn::backup_folder;
        } else {
            overwrite_original(temp, original);
        }
        if (kept_in) *kept_in = kept;
    } catch (std::exception const& e) {
        std::error_code ec;
        if (fs::exists(to_native(temp), ec)) {
            // It may carry the original's read-only attribute by now, which Windows would not delete.
            fs::permissions(to_native(temp), fs::perms::owner_write, fs::perm_options::add, ec);
            fs::remove(to_native(temp), ec);
        }
        remove_live_dir(work_dir);
        logline("замена не удалась '" + base_name(original) + "': " + e.what());
        if (dynamic_cast<OriginalChanged const*>(&e)) return Replaced::changed;
        auto const* failure = dynamic_cast<ReplaceFailure const*>(&e);
        return failure && failure->no_space ? Replaced::no_space : Replaced::failed;
    }
    remove_live_dir(work_dir);
    return Replaced::done;
}
} // namespace klipsor
