#include "server/routes_job.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include "core/job_state.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/space_state.hpp"
#include "core/tool_check.hpp"
#include "os/paths.hpp"
#include "engine/worker.hpp"
#include "server/body_values.hpp"
#include "server/folder_check.hpp"
#include "server/refusal_log.hpp"

namespace klipsor {
namespace {
std::string const ANSWER_OK = JsonObject(JsonText::ascii).add("ok", true).str();
std::string const ANSWER_RUNNING = JsonObject(JsonText::ascii).add("error", "Уже выполняется").str();

std::atomic<int> LIVE_WORKERS{0};

// A text value, or `fallback` when absent; nullopt for a value that is not a text (a number as
// "mode" must not quietly select overwriting).
std::optional<std::string> text_value(nlohmann::ordered_json const& body, char const* key, char const* fallback) {
    auto const it = body.find(key);
    if (it == body.end()) return std::string(fallback);
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool truth_of(nlohmann::ordered_json const& body, char const* key) {
    auto const it = body.find(key);
    return it != body.end() && truth(*it);
}

// Resets the record for a new job: every field but `error`. Caller holds LOCK.
void reset_for_job(bool dryrun) {
    STATE.cancel = false;
    set_paused(false);
    STATE.running = true;
    STATE.finished = false;
    STATE.idx = STATE.total = STATE.done = STATE.skip = STATE.fail = 0;
    STATE.file_pct = 0.0;
    STATE.total_bytes = STATE.done_bytes = STATE.cur_bytes = 0;
    STATE.saved_mb = 0.0;
    STATE.log.clear();
    STATE.phase.clear();
    STATE.name.clear();
    STATE.folder.clear();
    STATE.root.clear();
    STATE.dryrun = dryrun;
}
// The options as every page shows them, the folder as a full path.
JobOptions job_options(StartOptions const& o) {
    std::error_code ec;
    auto const full = std::filesystem::absolute(to_native(folder_path(o.folder)), ec);
    std::string const dir = ec ? o.folder : normalise_path(to_utf8(full));
    return {dir, o.mode, o.bitrate, o.threshold, o.preset, o.dryrun, o.bit10};
}
} // namespace

std::optional<StartOptions> read_start_options(nlohmann::ordered_json const& body) {
    StartOptions o;
    o.folder = body_folder(body);
    o.dryrun = truth_of(body, "dryrun");
    auto const mode = text_value(body, "mode", "trash");
    auto const preset = text_value(body, "preset", "medium");
    if (!mode || !preset) return std::nullopt;
    o.mode = *mode;
    o.preset = *preset;
    if (auto const it = body.find("bitrate"); it != body.end()) {
        auto const b = try_whole(*it);
        if (!b || *b < std::numeric_limits<int>::min() || *b > std::numeric_limits<int>::max()) return std::nullopt;
        o.bitrate = static_cast<int>(*b);
    }
    if (auto const it = body.find("threshold"); it != body.end()) {
        auto const t = try_real(*it);
        if (!t) return std::nullopt;
        o.threshold = *t;
    }
    o.bit10 = truth_of(body, "bit10");
    return o;
}

// Every value is converted and checked before STATE changes, so a body that cannot be converted
// changes nothing and can never leave `running` set without a worker.
void route_start(H& h, nlohmann::ordered_json const& body) {
    if (auto const refusal = folder_refusal(body_folder(body))) return h._send(200, *refusal);
    auto const opts = read_start_options(body);
    if (!opts) throw BadValue("неверные параметры запуска");
    if (!opts->dryrun) {
        // Without both programs every file would only fail; the user learns why at once.
        ToolCheck const tools = check_tools();
        if (!tools.problem.empty()) {
            logline("ВНИМАНИЕ: задание не начато: " + tools.problem);
            return h._send(200, JsonObject(JsonText::ascii).add("error", tools.problem).str());
        }
    }
    JobOptions shown = job_options(*opts);
    {
        std::scoped_lock lock(LOCK);
        // A removal of set-aside originals holds the same place as a job.
        if (STATE.running || RECLAIM.running) return h._send(200, ANSWER_RUNNING);  // answered while the lock is held
        reset_for_job(opts->dryrun);
        JOB = std::move(shown);
    }
    ++LIVE_WORKERS;
    std::thread([o = *opts] {
        worker(o.folder, o.mode, o.bitrate, o.threshold, o.preset, o.dryrun, o.bit10);
        --LIVE_WORKERS;
    }).detach();
    h._send(200, ANSWER_OK);
}

int live_workers() { return LIVE_WORKERS.load(); }

void route_stop(H& h) {
    {
        std::scoped_lock lock(LOCK);
        STATE.cancel = true;
        set_paused(false);
        RECLAIM.cancel = RECLAIM.running;
    }
    terminate_encoder();
    h._send(200, ANSWER_OK);
}

namespace {
// "/pause" and "/resume": the flag and the phase under LOCK, then the encoder under PROC_LOCK.
void set_pause(H& h, bool paused, char const* phase) {
    PauseDecision d;
    {
        std::scoped_lock lock(LOCK);
        d = set_paused(paused);
        STATE.phase = phase;
    }
    apply_pause(d);
    h._send(200, ANSWER_OK);
}
} // namespace

void route_pause(H& h) { set_pause(h, true, "пауза"); }

void route_resume(H& h) { set_pause(h, false, "сжатие"); }

// The answer is written whole first; then one thread shuts down and ends the process with 0,
// with no further clean-up and without waiting for any other thread.
void route_quit(H& h) {
    h._send(200, ANSWER_OK);
    std::thread([] {
        log_refusal_summary();
        graceful_shutdown();
        std::_Exit(0);
    }).detach();
}
} // namespace klipsor
