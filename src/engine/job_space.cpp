/*
 * Keeps one job's disk figures in the shared SPACE record, writing them under LOCK. The start
 * replaces the whole record, so counts made before it are lost; replaced originals then add to it,
 * and the end fills in free_after.
 */
#include "engine/job_space.hpp"

#include <mutex>

#include "core/job_state.hpp"
#include "core/log.hpp"
#include "core/space_state.hpp"
#include "engine/recycle_bin.hpp"
#include "os/file_ops.hpp"
#include "os/paths.hpp"

namespace klipsor {
void begin_job_space(std::string const& folder, std::string const& mode, bool dryrun) {
    JobSpace fresh;
    fresh.dir = folder;
    fresh.free_before = free_space_bytes(folder);
    fresh.trash_dir = join_path(folder_path(folder), TRASH_FOLDER);
    fresh.backup_dir = join_path(folder_path(folder), BACKUP_FOLDER);
    {
        std::scoped_lock lock(LOCK);
        SPACE = fresh;
    }
    if (mode != "trash" || dryrun) return;
    std::string const why = why_no_recycle_bin(folder);
    if (!why.empty()) logline("Корзина не используется (" + why + "): оригиналы идут в папку " + fresh.trash_dir);
}

void count_replaced(KeptIn kept, std::uint64_t size, std::uint64_t new_size) {
    std::scoped_lock lock(LOCK);
    // The sizes are unsigned: a file that grew from 100 to 120 bytes adds 0 instead of wrapping
    // round.
    SPACE.saved_bytes += size > new_size ? size - new_size : 0;
    SetAside* place = kept == KeptIn::recycle_bin     ? &SPACE.recycle_bin
                      : kept == KeptIn::trash_folder  ? &SPACE.trash_folder
                      : kept == KeptIn::backup_folder ? &SPACE.backup_folder
                                                      : nullptr;
    // Any other `kept` value still counts towards saved_bytes.
    if (!place) return;
    place->files += 1;
    place->bytes += size;
}

void end_job_space(std::string const& folder) {
    // Queried before taking LOCK, so a slow drive holds up no other thread.
    auto const free = free_space_bytes(folder);
    std::scoped_lock lock(LOCK);
    SPACE.free_after = free;
}
} // namespace klipsor
