#include "core/job_state.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "os/file_ops.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/space_state.hpp"
#include "os/paths.hpp"
#include "core/work_dirs.hpp"

namespace klipsor {
std::mutex LOCK;
JobState STATE;
std::mutex PROC_LOCK;
std::shared_ptr<Process> CURRENT_PROC;
std::optional<JobOptions> JOB;

namespace {
std::uint64_t PAUSE_SEQ = 0;        // guarded by LOCK
bool SLOT_SUSPENDED = false;        // guarded by PROC_LOCK: what was applied to CURRENT_PROC
std::uint64_t SLOT_APPLIED_SEQ = 0; // guarded by PROC_LOCK

// The path is handed over as a whole: a private lock held only for the swap or the copy of the
// pointer, never with LOCK or PROC_LOCK.
std::mutex WORK_LOCK;
std::shared_ptr<std::string const> CURRENT_WORK;

std::mutex REPLACE_LOCK;            // guards the two below; never held with LOCK or PROC_LOCK
std::condition_variable REPLACE_DONE;
int REPLACEMENTS = 0;
bool SHUTTING_DOWN = false;

constexpr size_t SNAPSHOT_LOG_ENTRIES = 80;

std::string log_json(std::deque<LogEntry> const& log) {
    std::string out = "[";
    size_t const n = std::min(log.size(), SNAPSHOT_LOG_ENTRIES);
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += JsonObject().add("name", log[i].name).add("status", log[i].status).add("detail", log[i].detail).str();
    }
    return out + "]";
}

bool alive(Process* p) { return p && !p->has_exited(); }
} // namespace

Snapshot take_snapshot() {
    std::scoped_lock lock(LOCK);
    JobState const& s = STATE;
    Snapshot out;
    out.running = s.running;
    out.finished = s.finished;
    out.text = JsonObject()
                   .add("running", s.running)
                   .add("finished", s.finished)
                   .add("cancel", s.cancel)
                   .add("paused", s.paused)
                   .add("idx", s.idx)
                   .add("total", s.total)
                   .add("root", s.root)
                   .add("folder", s.folder)
                   .add("name", s.name)
                   .add("phase", s.phase)
                   .add("file_pct", s.file_pct)
                   .add("total_bytes", static_cast<unsigned long long>(s.total_bytes))
                   .add("done_bytes", static_cast<unsigned long long>(s.done_bytes))
                   .add("cur_bytes", static_cast<unsigned long long>(s.cur_bytes))
                   .add("done", s.done)
                   .add("skip", s.skip)
                   .add("fail", s.fail)
                   .add("saved_mb", s.saved_mb)
                   .add("dryrun", s.dryrun)
                   .add_raw("log", log_json(s.log))
                   .add("error", s.error)
                   .add_raw("space", space_json())
                   .add_raw("reclaim", reclaim_json())
                   .add_raw("job", job_options_json(JOB))
                   .str();
    return out;
}

std::string state_payload() { return take_snapshot().text; }

std::string job_options_json(std::optional<JobOptions> const& job) {
    if (!job) return "null";
    return JsonObject()
        .add("dir", job->dir)
        .add("mode", job->mode)
        .add("bitrate", job->bitrate)
        .add("threshold", job->threshold)
        .add("preset", job->preset)
        .add("dryrun", job->dryrun)
        .add("bit10", job->bit10)
        .str();
}

bool pause_process(Process* p) { return alive(p) ? p->suspend() : true; }

bool resume_process(Process* p) { return alive(p) ? p->resume() : true; }

bool terminate_process(Process* p) {
    if (!alive(p)) return true;
    p->resume();
    return p->terminate();
}

PauseDecision set_paused(bool paused) {
    STATE.paused = paused;
    return {paused, ++PAUSE_SEQ};
}

PauseDecision read_paused() { return {STATE.paused, PAUSE_SEQ}; }

void apply_pause(PauseDecision d) {
    std::scoped_lock lock(PROC_LOCK);
    if (!CURRENT_PROC || d.seq <= SLOT_APPLIED_SEQ) return;
    SLOT_APPLIED_SEQ = d.seq;
    if (d.paused == SLOT_SUSPENDED) return;
    if (d.paused) pause_process(CURRENT_PROC.get());
    else resume_process(CURRENT_PROC.get());
    SLOT_SUSPENDED = d.paused;
}

void publish_encoder(std::shared_ptr<Process> p) {
    std::scoped_lock lock(PROC_LOCK);
    CURRENT_PROC = std::move(p);
    SLOT_SUSPENDED = false;
    SLOT_APPLIED_SEQ = 0;
}

void clear_encoder() {
    std::scoped_lock lock(PROC_LOCK);
    CURRENT_PROC.reset();
    SLOT_SUSPENDED = false;
}

void terminate_encoder() {
    std::scoped_lock lock(PROC_LOCK);
    if (!alive(CURRENT_PROC.get())) return;
    terminate_process(CURRENT_PROC.get());
    SLOT_SUSPENDED = false;
}

void set_current_work(std::string const& path) {
    auto next = std::make_shared<std::string const>(path);
    std::scoped_lock lock(WORK_LOCK);
    CURRENT_WORK.swap(next);
}

std::optional<std::string> current_work() {
    std::shared_ptr<std::string const> p;
    {
        std::scoped_lock lock(WORK_LOCK);
        p = CURRENT_WORK;
    }
    if (!p) return std::nullopt;
    return *p;
}

std::optional<ReplacementGuard> ReplacementGuard::enter() {
    std::scoped_lock lock(REPLACE_LOCK);
    if (SHUTTING_DOWN) return std::nullopt;
    ++REPLACEMENTS;
    return ReplacementGuard();
}

ReplacementGuard::~ReplacementGuard() {
    if (!active_) return;
    {
        std::scoped_lock lock(REPLACE_LOCK);
        --REPLACEMENTS;
    }
    REPLACE_DONE.notify_all();
}

void allow_replacements_again() {
    {
        std::scoped_lock lock(REPLACE_LOCK);
        SHUTTING_DOWN = false;
    }
    reopen_live_dirs();
}

namespace {
// Terminates the slot's encoder and waits, without holding PROC_LOCK, until it has ended; one that
// has not ended within `patience` is killed outright and waited for as long again.
void end_encoder(std::chrono::milliseconds patience) {
    std::shared_ptr<Process> encoder;
    {
        std::scoped_lock lock(PROC_LOCK);
        encoder = CURRENT_PROC;
    }
    terminate_encoder();
    if (!encoder) return;
    auto ended_within = [&](std::chrono::milliseconds wait) {
        auto const deadline = std::chrono::steady_clock::now() + wait;
        while (!encoder->has_exited()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    if (ended_within(patience)) return;
    encoder->kill();
    if (!ended_within(patience)) logline("ВНИМАНИЕ: кодировщик не завершился при выходе");
}
} // namespace

void graceful_shutdown() {
    {
        std::scoped_lock lock(REPLACE_LOCK);
        SHUTTING_DOWN = true;  // a replacement not yet begun leaves its original alone
    }
    {
        std::scoped_lock lock(LOCK);
        STATE.cancel = true;
        set_paused(false);
    }
    end_encoder(ENCODER_END_WAIT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        // A replacement under way finishes first. The original is thus
        // never left moved away without the new file in its place.
        std::unique_lock lock(REPLACE_LOCK);
        REPLACE_DONE.wait_for(lock, std::chrono::seconds(REPLACEMENT_WAIT_S), [] { return REPLACEMENTS == 0; });
    }
    // The worker may be removing the current directory itself at this moment (its mark already
    // released), so that one is removed by name too.
    std::vector<std::string> dirs = close_live_dirs();
    if (auto const work = current_work()) {
        std::error_code ec;
        if (std::filesystem::is_directory(to_native(*work), ec)) dirs.push_back(*work);
    }
    for (auto const& dir : dirs)
        if (!remove_dir_until_gone(dir, REMOVAL_WAIT)) logline("ВНИМАНИЕ: рабочая папка не удалена при выходе: " + dir);
}
} // namespace klipsor
