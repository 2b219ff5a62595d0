// Putting a verified re-encoded file in the original's place, the original going to the recycle
// bin, the trash folder or the backup folder, or being overwritten.
#pragma once
#include <optional>
#include <string>

#include "os/file_metadata.hpp"
#include "os/file_ops.hpp"

namespace klipsor {
enum class Replaced {
    done,     // the re-encoded file is at the original's path
    failed,   // logged; the file counts as failed
    no_space, // as failed, because the new file found no room beside the original
    changed,  // the original changed, vanished or was replaced during its encode: left as it is
    refused,  // the shutdown routine has begun: nothing was touched
};

// The trees inside the job folder that keep originals, mirroring the job folder's layout.
inline constexpr char const* TRASH_FOLDER = "_TRASH_Клипсор";
inline constexpr char const* BACKUP_FOLDER = "_ORIG";

// Where a replaced original went.
enum class KeptIn { nowhere, recycle_bin, trash_folder, backup_folder };

// The detail and log text of Replaced::changed.
inline constexpr char const* CHANGED_DETAIL = "файл изменился во время сжатия";

// `folder` is the job folder, `encoded` the identity the original had before it was read, `output`
// the verified file in `work_dir`; `kept_in`, when given, learns where a replaced original went,
// and `error` the description of a failure. Nothing is replaced unless the original is still that
// file. The work directory is removed in every case.
Replaced replace_original(std::string const& folder, std::string const& mode, std::string const& original,
                          std::optional<FileIdentity> const& encoded, std::string const& output,
                          std::string const& work_dir, KeptIn* kept_in = nullptr, std::string* error = nullptr);
// Keeps the original `name` of `dir` in `keep`, a folder of the trash or backup tree, under its
// name or a free one beside it: a hard link where allowed and possible (the original stays in
// place until the final rename), else the original itself moves there. The name it got, or ""
// with `error` set.
class TreeDir;
[[nodiscard]] std::string keep_original(TreeDir const& dir, std::string const& name, TreeDir const& keep,
                                        bool link_allowed, std::string* error);

// What keeps a file from being replaced, found before it is encoded: the temporary name does not
// fit, or a part of the way to the file or to its place in the trash or backup tree is a link,
// junction, mount point or no folder. `detail` is the job log's plain text, `why` names the path.
struct Obstacle {
    std::string detail;  // "" when nothing stands in the way
    std::string why;
};
Obstacle replacement_obstacle(std::string const& folder, std::string const& mode, std::string const& original);
// Keeps the original `name` of `dir` in `keep` (keep_original), then renames the temporary file
// `temp` of `dir` over the original. When that rename fails with the original still in place,
// the link made in `keep` is taken back. The kept name, or "" with `error` set.
[[nodiscard]] std::string keep_and_replace(TreeDir const& dir, std::string const& temp, std::string const& name,
                                           TreeDir const& keep, std::string* error);
// Removes `place` in `keep` when it is a link to the very file still at `name` in `dir`: it would
// pass for the backup of a file that was never replaced. Anything else there stays.
void drop_false_backup(TreeDir const& dir, std::string const& name, TreeDir const& keep, std::string const& place);

// Sends a file to the Windows recycle bin through PowerShell; false at once elsewhere and on a
// drive without a recycle bin (see recycle_bin.hpp).
bool move_to_trash(std::string const& path);
// The one-line PowerShell script; the path comes only from the environment variable KL_TRASH_PATH.
std::string trash_script();
// The original's directory relative to the job folder ("." directly in it).
std::string relative_dir(std::string const& folder, std::string const& original);
} // namespace klipsor
