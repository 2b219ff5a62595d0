// Putting a verified re-encoded file in the original's place, the original going to the recycle
// bin, the trash folder or the backup folder, or being overwritten.
#pragma once
#include <string>

namespace klipsor {
enum class Replaced {
    done,     // the re-encoded file is at the original's path
    failed,   // logged; the file counts as failed
    no_space, // as failed, because the new file found no room beside the original
    refused,  // the shutdown routine has begun: nothing was touched
};

// `folder` is the job folder, `output` the verified file in `work_dir`. The work directory is
// removed in every case.
Replaced replace_original(std::string const& folder, std::string const& mode, std::string const& original,
                          std::string const& output, std::string const& work_dir);

// Sends a file to the Windows recycle bin through PowerShell; false at once elsewhere.
bool move_to_trash(std::string const& path);
// The one-line PowerShell script; the path comes only from the environment variable KL_TRASH_PATH.
std::string trash_script();
// The original's directory relative to the job folder ("." directly in it).
std::string relative_dir(std::string const& folder, std::string const& original);
} // namespace klipsor
