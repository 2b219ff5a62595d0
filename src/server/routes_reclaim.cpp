/*
 * Answers three requests about originals: listing them, removing them and opening one of their
 * folders. Each handler first checks the folder with existing_folder, and refusals go out with
 * status 200 like results, so a client tells them apart by the JSON members. A removal runs inside
 * its own request and reports through RECLAIM, which is read and written here under LOCK.
 */
#include "server/routes_reclaim.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/job_state.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/space_state.hpp"
#include "engine/reclaim.hpp"
#include "os/file_manager.hpp"
#include "os/paths.hpp"
#include "server/body_values.hpp"

namespace klipsor {
namespace {
std::string const ANSWER_OK = JsonObject(JsonText::ascii).add("ok", true).str();
std::string const ANSWER_NO_FOLDER = JsonObject(JsonText::ascii).add("error", "Папка не найдена").str();
std::string const ANSWER_RUNNING = JsonObject(JsonText::ascii).add("error", "Уже выполняется").str();
std::string const ANSWER_NOT_ORIGINALS =
    JsonObject(JsonText::ascii).add("error", "Это не папка с оригиналами в выбранной папке").str();
std::string const ANSWER_NO_FILE_MANAGER = JsonObject(JsonText::ascii).add("error", "Не удалось открыть папку").str();

// The folder named by `dir`, or "" when it names no existing directory.
std::string existing_folder(nlohmann::ordered_json const& body) {
    std::string const dir = body_folder(body);
    std::error_code ec;
    // With ec, is_directory answers false for a path it cannot examine instead of throwing.
    if (dir.empty() || !std::filesystem::is_directory(to_native(folder_path(dir)), ec)) return "";
    return dir;
}

// Joins the items as a JSON array: none give [], while a and b give ["a", "b"].
std::string strings_json(std::vector<std::string> const& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + json_string(items[i]);
    return out + "]";
}

// An unknown amount becomes null, so the key is present either way and unknown stays distinct from
// 0.
void add_bytes(JsonObject& o, char const* key, std::optional<std::uint64_t> v) {
    if (v) o.add(key, static_cast<unsigned long long>(*v));
    else o.add_raw(key, "null");
}

std::string reclaimed_json(Reclaimed const& r) {
    std::string kept = "[";
    for (size_t i = 0; i < r.kept.size(); ++i)
        kept += (i ? ", " : "") + JsonObject().add("path", r.kept[i].path).add("why", r.kept[i].why).str();
    kept += "]";
    JsonObject o;
    o.add("removed", r.removed).add("bytes", static_cast<unsigned long long>(r.bytes)).add_raw("kept", kept);
    add_bytes(o, "free_before", r.free_before);
    add_bytes(o, "free_after", r.free_after);
    o.add("stopped", r.stopped);
    return o.str();
}

// Holds the removal's place in RECLAIM for the length of a scope; a job and a second removal are
// refused meanwhile, and whatever ends the scope frees the place.
class ReclaimSlot {
public:
    // Test and claim share one hold of LOCK, so two requests cannot both find the place free. The
    // fresh ReclaimState drops the last run's counts and cancel flag.
    static bool take() {
        std::scoped_lock lock(LOCK);
        if (STATE.running || RECLAIM.running) return false;
        RECLAIM = ReclaimState();
        RECLAIM.running = true;
        RECLAIM.phase = "поиск оригиналов";
        return true;
    }
    // idx, total and name are left alone, so the last counts can still be read after the end.
    ~ReclaimSlot() {
        std::scoped_lock lock(LOCK);
        RECLAIM.running = false;
        RECLAIM.cancel = false;
        RECLAIM.phase = "готово";
    }
};
} // namespace

void route_originals(H& h, nlohmann::ordered_json const& body) {
    std::string const folder = existing_folder(body);
    if (folder.empty()) return h._send(200, ANSWER_NO_FOLDER);
    OriginalsFound const found = find_originals(folder);
    h._send(200, JsonObject()
                     .add("count", found.count)
                     .add("bytes", static_cast<unsigned long long>(found.bytes))
                     .add_raw("folders", strings_json(found.folders))
                     .str());
}

void route_reclaim(H& h, nlohmann::ordered_json const& body) {
    std::string const folder = existing_folder(body);
    if (folder.empty()) return h._send(200, ANSWER_NO_FOLDER);
    // The slot object may exist only after take() succeeds: built earlier, its destructor would
    // free a place that another removal holds.
    if (!ReclaimSlot::take()) return h._send(200, ANSWER_RUNNING);
    std::string answer;
    {
        ReclaimSlot slot;
        // Publishes the position for progress readers; LOCK is held just for the update, and the
        // result turns false once a cancel is requested.
        Reclaimed const r = reclaim_originals(folder, [](long long idx, long long total, std::string const& name) {
            std::scoped_lock lock(LOCK);
            RECLAIM.idx = idx;
            RECLAIM.total = total;
            RECLAIM.name = name;
            RECLAIM.phase = "удаление оригиналов";
            return !RECLAIM.cancel;
        });
        answer = reclaimed_json(r);
    }
    // The slot's scope has ended by now, so a client that receives this answer finds the place
    // free again.
    h._send(200, answer);
}

// Only a trash or backup tree that the listing finds below `dir` is ever shown, so no request can
// make the program start the file manager on anything else.
void route_show_originals(H& h, nlohmann::ordered_json const& body) {
    std::string const folder = existing_folder(body);
    if (folder.empty()) return h._send(200, ANSWER_NO_FOLDER);
    std::string const wanted = normalise_path(body_text(body, "path", ""));
    for (auto const& tree : find_originals(folder).folders) {
        // The comparison uses normalised forms, but the path opened is the listing's own, not the
        // request's text.
        if (normalise_path(tree) != wanted) continue;
        std::string error;
        if (show_in_file_manager(tree, &error)) return h._send(200, ANSWER_OK);
        // The detailed reason goes to the log; the client gets a fixed text.
        logline("файловый менеджер не запущен: " + error);
        return h._send(200, ANSWER_NO_FILE_MANAGER);
    }
    h._send(200, ANSWER_NOT_ORIGINALS);
}
} // namespace klipsor
