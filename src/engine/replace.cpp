#include "engine/replace.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "os/file_metadata.hpp"
#include "os/file_ops.hpp"
#include "os/tree_files.hpp"
#include "core/job_state.hpp"
#include "core/log.hpp"
#include "os/error_text.hpp"
#include "os/paths.hpp"
#include "core/work_dirs.hpp"
#include "core/settings.hpp"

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


// The original's place in the trash or backup tree, made if missing and reached from the job
// folder without a link.
std::unique_ptr<TreeDir> open_tree_place(std::string const& root, char const* tree, std::string const& rel) {
    std::string error;
    auto dir = TreeDir::open(root, rel == "." ? std::string(tree) : join_path(tree, rel), true, &error);
    if (!dir) throw ReplaceFailure("не удалось открыть папку для оригинала: " + error);
    return dir;
}

// Whether an entry of a folder held open is still the file `made` (see same_in_folder).
bool still_made(std::optional<EntryInfo> const& now, FileIdentity const& made) {
    return now && same_in_folder(now->identity, made);
}

// The re-encoded file under the temporary name, made by this replacement and held open: moved in
// from the work directory on the same volume (never over anything), else copied into a file
// created new. A leftover of an earlier run (a regular file of this user with no other name) is
// removed first; anything else under that name fails the file and is left alone.
struct Temporary {
    std::unique_ptr<ReadOnlyFile> moved;
    std::unique_ptr<NewFile> copied;
    std::intptr_t handle() const { return moved ? moved->native_handle() : copied->native_handle(); }
};
// `made_id` is set as soon as the file exists, so that a failure later on removes it.
void make_temporary(TreeDir const& dir, std::string const& temp, std::string const& output, Temporary& t,
                    std::optional<FileIdentity>& made_id) {
    if (dir.taken(temp) != false) {
        auto const left = dir.entry(temp);
        if (!left || !left->own || left->links != 1 || !dir.remove(temp))
            throw ReplaceFailure("имя занято не файлом программы: " + dir.at(temp));
    }
    std::string error;
    auto source = ReadOnlyFile::open(output, &error);
    auto const source_info = source ? open_file_info(source->native_handle()) : std::nullopt;
    if (!source_info) throw ReplaceFailure((error.empty() ? std::string("не обычный файл") : error) + ": " + output);
    Renamed const renamed = dir.move_in(output, temp, &error);
    if (renamed == Renamed::failed) throw ReplaceFailure(error);
    if (renamed == Renamed::done) {
        // Opened again by name right after the move; it must be the very file that was moved.
        t.moved = dir.open_file(temp, true, &error);
        auto const info = t.moved ? open_file_info(t.moved->native_handle()) : std::nullopt;
        if (!still_made(info, source_info->identity)) throw ReplaceFailure("временный файл подменён: " + dir.at(temp));
        made_id = info->identity;
        return;
    }
    WriteFailure wf;
    t.copied = dir.create_file(temp, &wf);
    if (!t.copied) throw ReplaceFailure(wf.error, wf.no_space);
    if (auto const info = open_file_info(t.copied->native_handle())) made_id = info->identity;
    check(copy_content(*source, output, *t.copied, dir.at(temp)));
}

// The re-encoded file takes the original's dates, permissions and owner before it is seen under
// the original's name. Only a file that would be more open than the original is refused; any
// other attribute that cannot be given is logged once and the replacement goes on.
void give_attributes(std::string const& name, ReadOnlyFile const& original, std::intptr_t temp) {
    AttributesCopied const copied = copy_open_attributes(original.native_handle(), temp);
    if (!copied.private_enough) throw ReplaceFailure("не удалось задать права не шире, чем у оригинала: " + copied.problems);
    if (!copied.problems.empty()) logline("ВНИМАНИЕ: атрибуты не перенесены '" + name + "': " + copied.problems);
}

// A file a player holds open without sharing its deletion cannot be renamed over on Windows, and
// a link made for it in the trash or backup tree could not be taken back either: such a file
// fails before anything is made for it.
void require_not_held(std::string const& original) {
    if (held_open_elsewhere(original)) throw ReplaceFailure("файл открыт другой программой: " + original);
}

// Windows refuses to move a read-only file to another volume or to rename over one. The
// original's read-only attribute is lifted for the one step that moves or replaces it, and set
// again on the original when that step fails.
bool recycle_original(std::string const& original) {
    bool const read_only = clear_read_only(original);
    bool const recycled = move_to_trash(original);
    if (!recycled && read_only) restore_read_only(original);
    return recycled;
}
} // namespace

void drop_false_backup(TreeDir const& dir, std::string const& name, TreeDir const& keep, std::string const& place) {
    auto const here = dir.entry(name);
    auto const there = keep.entry(place);
    if (!here || !there || !same_in_folder(here->identity, there->identity)) return;
    if (!keep.remove(place)) logline("ВНИМАНИЕ: не удалось убрать ссылку на оригинал '" + keep.at(place) + "'");
    else keep.flush();
}

std::string keep_and_replace(TreeDir const& dir, std::string const& temp, std::string const& name, TreeDir const& keep,
                             std::string* error) {
    std::string const original = dir.at(name);
    bool const read_only = clear_read_only(original);
    std::string const place = keep_original(dir, name, keep, true, error);
    bool done = !place.empty() && dir.rename(temp, dir, name, true, error);
    if (done) dir.flush();
    else if (!place.empty()) drop_false_backup(dir, name, keep, place);
    // The attribute goes back to the original wherever it now is: kept after a success; at its
    // path after a failure, unless it had moved already.
    bool const at_its_path = !done && dir.entry(name);
    if (read_only) restore_read_only(at_its_path || place.empty() ? original : keep.at(place));
    return done ? place : "";
}

std::string keep_original(TreeDir const& dir, std::string const& name, TreeDir const& keep, bool link_allowed,
                          std::string* error) {
    // A free name that another process takes meanwhile is never replaced: the next one is tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string const place = keep.free_name(name, error);
        if (place.empty()) return "";
        if (link_allowed && dir.link(name, keep, place, error)) {
            keep.flush();
            return place;
        }
        // No links on this volume (FAT32, exFAT): the original itself moves, which within one
        // volume needs no space.
        if (link_allowed && keep.taken(place) != true) link_allowed = false;
        if (!link_allowed) {
            if (dir.rename(name, keep, place, false, error)) {
                keep.flush();
                dir.flush();
                return place;
            }
            if (keep.taken(place) != true) return "";
        }
    }
    if (error) *error = "нет свободного имени: " + keep.at(name);
    return "";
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

Obstacle replacement_obstacle(std::string const& folder, std::string const& mode, std::string const& original) {
    std::string const root = folder_path(folder);
    std::string const rel = relative_dir(folder, original);
    std::string const dir = dir_name(original);
    std::string const name = base_name(original);
    if (!name_fits(dir, ".klnew_" + name))
        return {"имя слишком длинное: файл нельзя заменить", "временное имя не помещается: " + join_path(dir, ".klnew_" + name)};
    if (std::string why = TreeDir::check(root, rel); !why.empty())
        return {"путь к файлу проходит через ссылку или другой том: файл не тронут", why};
    char const* tree = mode == "trash" ? TRASH_FOLDER : mode == "orig" ? BACKUP_FOLDER : nullptr;
    if (!tree) return {};
    std::string const tree_rel = rel == "." ? std::string(tree) : join_path(tree, rel);
    std::string const tree_detail = std::string("папка ") + tree + " — ссылка, не папка или другой том: файл не тронут";
    if (std::string why = TreeDir::check(root, tree_rel); !why.empty()) return {tree_detail, why};
    std::string const keep_dir = join_path(root, tree_rel);
    if (!name_fits(keep_dir, name))
        return {"имя слишком длинное: файл нельзя заменить", "имя не помещается: " + join_path(keep_dir, name)};
    return {};
}

Replaced replace_original(std::string const& folder, std::string const& mode, std::string const& original,
                          std::optional<FileIdentity> const& encoded, std::string const& output,
                          std::string const& work_dir, KeptIn* kept_in, std::string* error) {
    auto guard = ReplacementGuard::enter();
    if (!guard) {
        remove_live_dir(work_dir);
        return Replaced::refused;
    }
    {
        std::scoped_lock lock(LOCK);
        STATE.phase = "замена";
    }
    // Every step below works on the original's folder as it was reached from the job folder, and
    // on the temporary file through its own descriptor: a link that another account puts in place
    // of a folder, of the temporary name or of a part of the trash tree leads nowhere.
    std::string const root = folder_path(folder);
    std::string const rel = relative_dir(folder, original);
    std::string const name = base_name(original);
    std::string const temp = ".klnew_" + name;
    std::unique_ptr<TreeDir> dir;
    Temporary made;
    std::optional<FileIdentity> temp_id;  // the temporary file this replacement made, as it is now
    try {
        std::string error;
        dir = TreeDir::open(root, rel, false, &error);
        if (!dir) throw ReplaceFailure(error);
        make_temporary(*dir, temp, output, made, temp_id);
        auto const refresh_temp_id = [&] {
            auto const info = open_file_info(made.handle());
            if (!info) throw ReplaceFailure("не удалось прочитать сведения о файле: " + dir->at(temp));
            temp_id = info->identity;
        };
        refresh_temp_id();
        // The data is on disk before the name can point to it; the directory entry of the
        // temporary name needs no flush of its own, since the final rename's flush covers the
        // same directory.
        if (!flush_open_file(made.handle())) throw ReplaceFailure("не удалось сбросить на диск " + dir->at(temp));
        // A file saved, deleted or put under this name while it was encoded is the user's newer
        // work and stays as it is. Looked at before its attributes are taken, and once more as
        // the last step before the original is touched.
        auto const require_unchanged = [&] {
            if (!encoded || !still_made(dir->entry(name), *encoded)) throw OriginalChanged();
        };
        {
            auto const source = dir->open_file(name, false, &error);
            auto const info = source ? open_file_info(source->native_handle()) : std::nullopt;
            if (!encoded || !still_made(info, *encoded)) throw OriginalChanged();
            give_attributes(name, *source, made.handle());
        }
        refresh_temp_id();
        made.moved.reset();  // closed: Windows renames no file that is open without delete sharing
        if (made.copied) {
            WriteFailure wf;
            bool const closed = made.copied->close(&wf);
            made.copied.reset();
            if (!closed) throw ReplaceFailure(wf.error + ": " + dir->at(temp), wf.no_space);
        }
        require_unchanged();
        require_not_held(original);
        // The last step (inside keep_and_replace, or here): one rename inside the original's
        // folder replaces the original atomically, of the temporary file only while that name
        // still holds the file made above.
        if (!still_made(dir->entry(temp), *temp_id)) throw ReplaceFailure("временный файл подменён: " + dir->at(temp));
        auto const keep_and_replace_in = [&](char const* tree) {
            auto const keep = open_tree_place(root, tree, rel);
            std::string why;
            if (keep_and_replace(*dir, temp, name, *keep, &why).empty()) throw ReplaceFailure(why);
        };
        auto const rename_over = [&] {
            bool const read_only = clear_read_only(original);
            if (!dir->rename(temp, *dir, name, true, &error)) {
                if (read_only) restore_read_only(original);
                throw ReplaceFailure(error);
            }
            dir->flush();
        };
        KeptIn kept = KeptIn::nowhere;
        if (mode == "trash") {
            if (recycle_original(original)) {
                kept = KeptIn::recycle_bin;
                rename_over();
            } else {
                keep_and_replace_in(TRASH_FOLDER);
                kept = KeptIn::trash_folder;
            }
        } else if (mode == "orig") {
            keep_and_replace_in(BACKUP_FOLDER);
            kept = KeptIn::backup_folder;
        } else {
            rename_over();
        }
        if (kept_in) *kept_in = kept;
    } catch (std::exception const& e) {
        made.moved.reset();
        made.copied.reset();
        // Only the file this replacement made is removed, never what another process put there
        // (its size and date may have changed since, so only its file number counts).
        auto const now = dir && temp_id ? dir->entry(temp) : std::nullopt;
        if (now && now->identity.index == temp_id->index) {
            // It may carry the original's read-only attribute by now, which Windows would not delete.
            std::error_code ec;
            if (IS_WINDOWS) fs::permissions(to_native(dir->at(temp)), fs::perms::owner_write, fs::perm_options::add, ec);
            dir->remove(temp);
        }
        remove_live_dir(work_dir);
        logline("замена не удалась '" + name + "': " + e.what());
        if (error) *error = e.what();
        if (dynamic_cast<OriginalChanged const*>(&e)) return Replaced::changed;
        auto const* failure = dynamic_cast<ReplaceFailure const*>(&e);
        return failure && failure->no_space ? Replaced::no_space : Replaced::failed;
    }
    remove_live_dir(work_dir);
    return Replaced::done;
}
} // namespace klipsor
