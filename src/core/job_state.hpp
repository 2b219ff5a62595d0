// The job record the worker writes and the request threads read, the running encoder's slot,
// the three process operations and the shutdown routine.
//
// Locks: LOCK guards STATE, its log and PAUSE_SEQ; PROC_LOCK guards CURRENT_PROC and the slot's
// record of what was applied to it. No code path holds both, and neither is held while sleeping,
// copying files or waiting for a child.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "os/process.hpp"

namespace klipsor {
struct LogEntry {
    std::string name;    // base name of the file
    std::string status;  // short outcome word
    std::string detail;  // one line for display
};

// The 21 fields, in the order of the snapshot's members.
struct JobState {
    bool running = false;
    bool finished = false;
    bool cancel = false;
    bool paused = false;
    long long idx = 0;
    long long total = 0;
    std::string root;
    std::string folder;
    std::string name;
    std::string phase;
    double file_pct = 0.0;
    std::uint64_t total_bytes = 0;
    std::uint64_t done_bytes = 0;
    std::uint64_t cur_bytes = 0;
    long long done = 0;
    long long skip = 0;
    long long fail = 0;
    double saved_mb = 0.0;
    bool dryrun = false;
    std::deque<LogEntry> log;  // newest first, unbounded during a job
    std::string error;         // always ""
};

extern std::mutex LOCK;
extern JobState STATE;                        // guarded by LOCK
extern std::mutex PROC_LOCK;
extern std::shared_ptr<Process> CURRENT_PROC; // guarded by PROC_LOCK

// The snapshot: the JSON text of STATE with at most the 80 newest log entries, taken under LOCK,
// and the two values of it that decide the end of an event stream.
struct Snapshot {
    std::string text;
    bool running = false;
    bool finished = false;
};
Snapshot take_snapshot();
std::string state_payload();

// Process operations. Nothing given, or a child that has exited: nothing is done (true).
// False when the platform call failed; every caller of the system ignores that.
bool pause_process(Process* p);
bool resume_process(Process* p);
bool terminate_process(Process* p);  // resumes first (its failure ignored), then terminates

// --- The pause protocol --------------------------------------------------------------------
// Every change of `paused` takes the next number of PAUSE_SEQ under LOCK. Whoever then acts on
// the encoder (the pause and resume commands, and the worker right after publishing a new
// encoder) hands the value and number it read to apply_pause, which under PROC_LOCK acts only
// when that number is newer than the last one applied to the encoder in the slot, and suspends
// or resumes only when the encoder's recorded state differs. A stale decision can therefore
// never undo a newer one, and the encoder is never suspended twice, so it is suspended exactly
// while the newest `paused` is true, whatever the interleaving.
struct PauseDecision {
    bool paused = false;
    std::uint64_t seq = 0;
};
// caller holds LOCK: sets STATE.paused and numbers the change.
PauseDecision set_paused(bool paused);
// caller holds LOCK: the current value with its number.
PauseDecision read_paused();
// Takes PROC_LOCK: applies the decision to the encoder in the slot, if it is newer.
void apply_pause(PauseDecision d);
// Takes PROC_LOCK: the worker's new encoder enters the slot, running and with nothing applied;
// the worker then reads `paused` and calls apply_pause itself.
void publish_encoder(std::shared_ptr<Process> p);
// Takes PROC_LOCK: the slot is emptied after the worker has waited for its encoder.
void clear_encoder();
// Takes PROC_LOCK: terminates the encoder in the slot, if one runs (errors ignored).
void terminate_encoder();

// --- The work directory of the current file ------------------------------------------------
// Replaced as one indivisible value by the worker, read by the shutdown routine.
void set_current_work(std::string const& path);
std::optional<std::string> current_work();

// --- Replacements and shutdown -------------------------------------------------------------
// Held by the worker while it replaces an original. The shutdown routine waits (bounded) until
// no replacement is under way, and from its start on no new replacement may begin.
class ReplacementGuard {
public:
    // nullopt when the shutdown routine has begun: the caller must leave the original alone.
    static std::optional<ReplacementGuard> enter();
    ReplacementGuard(ReplacementGuard&& other) noexcept : active_(other.active_) { other.active_ = false; }
    ReplacementGuard(ReplacementGuard const&) = delete;
    ReplacementGuard& operator=(ReplacementGuard const&) = delete;
    ReplacementGuard& operator=(ReplacementGuard&&) = delete;
    ~ReplacementGuard();

private:
    ReplacementGuard() = default;
    bool active_ = true;
};

// Requests the job's end, terminates the encoder and waits until it has ended (killed outright
// after ENCODER_END_WAIT), waits 0.3 s, lets a replacement that is under way finish (at most
// REPLACEMENT_WAIT), then removes the current work directory and every other one the process
// still holds, trying again for at most REMOVAL_WAIT while an ending encoder or worker holds
// something in them; no work directory is made after it. Reports nothing.
void graceful_shutdown();
inline constexpr int REPLACEMENT_WAIT_S = 10;
inline constexpr std::chrono::milliseconds ENCODER_END_WAIT{3000};
inline constexpr std::chrono::milliseconds REMOVAL_WAIT{5000};
// After graceful_shutdown the process ends; tests that go on in the same process reopen the way.
void allow_replacements_again();
} // namespace klipsor
