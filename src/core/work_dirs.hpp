// Directories of a run's own files (the work directory of each encode, the self-test's folder)
// that show whether their run is still alive. Each holds the file LIVE_MARK, locked by its process
// for the directory's whole life (FileLock). A run that ended without cleaning up (killed,
// crashed) leaves a directory whose mark anyone can lock, and start-up removes it; a directory of
// a running instance is never touched, since its mark is held.
//
// Creating a directory and locking its mark are one step under the lock WORK_LOCK_FILE in
// APPDATA, which the sweep also holds, so a sweep never sees a new directory before its mark.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace klipsor {
inline constexpr char const* LIVE_MARK = "live.lock";
inline constexpr char const* WORK_LOCK_FILE = "work.lock";
// How the names of the live directories begin: an encode's work directory, the self-test's folder.
inline constexpr char const* WORK_DIR_PREFIX = "kl_";
inline constexpr char const* SELF_TEST_DIR_PREFIX = "kl_selftest_";

// A new private directory `prefix` + a random suffix inside `base`, marked live until
// remove_live_dir. "" with `error` set when it cannot be made.
std::string make_live_dir(std::string const& base, std::string const& prefix, std::string* error = nullptr);
// Releases the directory's mark and removes it with everything in it. False when something is
// left (`error` set); a directory that is not there counts as removed.
bool remove_live_dir(std::string const& dir, std::string* error = nullptr);

// The end of the process: from now on make_live_dir refuses, and the directories it made that are
// still live are handed back with their marks released, for the caller to remove. Waits for a
// directory being made at this moment, so none comes into being afterwards.
std::vector<std::string> close_live_dirs();
// Lets make_live_dir make directories again (tests that go on after a shutdown).
void reopen_live_dirs();
// Removes `dir` with everything in it, trying again until it is gone or `patience` has passed: a
// process that is ending may still create or hold files in it. True once it is gone.
bool remove_dir_until_gone(std::string const& dir, std::chrono::milliseconds patience);

struct Swept {
    int dirs = 0;
    std::uintmax_t bytes = 0;
};
// Removes every directory of `base` whose name begins with one of `prefixes` and whose run has
// ended: its mark can be locked, or (only when `unmarked_too`, for a base that is ours alone) it
// has no mark. Links are never followed.
Swept sweep_dead_dirs(std::string const& base, std::vector<std::string> const& prefixes, bool unmarked_too);
// The start-up sweep: work directories in WORKBASE, and those of ours in the temporary directory
// (work directories when WORKBASE is none, self-test folders). Logs one line.
void sweep_dead_runs();
} // namespace klipsor
