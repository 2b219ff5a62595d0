/*
 * Holds the job's disk record and the reclaim record and renders each as a JSON object. Neither
 * function locks: the caller already holds LOCK, a non-recursive mutex that must not be taken
 * again here.
 */
#include "core/space_state.hpp"

#include "core/json_writer.hpp"

namespace klipsor {
JobSpace SPACE;
ReclaimState RECLAIM;

namespace {
// A byte count that may be unknown: null then.
void add_bytes(JsonObject& o, char const* key, std::optional<std::uint64_t> v) {
    // A known count of 0 is written as 0; the key is present either way.
    if (v) o.add(key, static_cast<unsigned long long>(*v));
    else o.add_raw(key, "null");
}

std::string set_aside_json(SetAside const& s) {
    return JsonObject().add("files", s.files).add("bytes", static_cast<unsigned long long>(s.bytes)).str();
}
} // namespace

std::string space_json() {
    JsonObject o;
    o.add("dir", SPACE.dir);
    add_bytes(o, "free_before", SPACE.free_before);
    add_bytes(o, "free_after", SPACE.free_after);
    // The nested objects go through add_raw, since add would quote them as strings.
    o.add("saved_bytes", static_cast<unsigned long long>(SPACE.saved_bytes))
        .add_raw("recycle_bin", set_aside_json(SPACE.recycle_bin))
        .add_raw("trash_folder", set_aside_json(SPACE.trash_folder))
        .add_raw("backup_folder", set_aside_json(SPACE.backup_folder))
        .add("trash_dir", SPACE.trash_dir)
        .add("backup_dir", SPACE.backup_dir);
    return o.str();
}

// RECLAIM.cancel is left out of the text.
std::string reclaim_json() {
    return JsonObject()
        .add("running", RECLAIM.running)
        .add("idx", RECLAIM.idx)
        .add("total", RECLAIM.total)
        .add("name", RECLAIM.name)
        .add("phase", RECLAIM.phase)
        .str();
}
} // namespace klipsor
