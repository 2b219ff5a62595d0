// What a job did to the disk, and the removal of set-aside originals, kept beside STATE under
// the same LOCK and shown in the state snapshot as its members "space" and "reclaim".
//
// The job's "saved" figure is what the new files weigh less than the originals; the disk gains
// that only where the originals are gone. These records let the page tell the two apart: the
// drive's free space at the start and at the end, and where the originals went.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace klipsor {
struct SetAside {
    long long files = 0;
    std::uint64_t bytes = 0;
};

struct JobSpace {
    std::string dir;                           // the job folder as the worker acts on it
    std::optional<std::uint64_t> free_before;  // the job folder's drive, at the job's start
    std::optional<std::uint64_t> free_after;   // and at its end; nullopt while it runs
    std::uint64_t saved_bytes = 0;             // originals minus new files, over replaced files
    SetAside recycle_bin, trash_folder, backup_folder;
    std::string trash_dir, backup_dir;         // the job's trees (full paths), whether or not used
};

// The removal of set-aside originals: at most one at a time, never beside a job.
struct ReclaimState {
    bool running = false;
    bool cancel = false;
    long long idx = 0;
    long long total = 0;
    std::string name;
    std::string phase;
};

extern JobSpace SPACE;         // guarded by LOCK
extern ReclaimState RECLAIM;   // guarded by LOCK

// caller holds LOCK: the two records as the snapshot's JSON objects.
std::string space_json();
std::string reclaim_json();
} // namespace klipsor
