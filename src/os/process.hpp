// Child processes: started from an argument list (never through a shell), read, waited for,
// suspended, resumed and ended. Built from process_posix.cpp or process_win32.cpp.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace klipsor {
struct Launch {
    std::vector<std::string> argv;              // argv[0] is the program; all UTF-8
    std::map<std::string, std::string> env_set; // added to (or replacing in) a copy of our environment
    std::string stderr_path;                    // empty: standard error to the null device
    bool stdout_lines = false;                  // true: read_line() yields standard output
    // true: the child is ended when this process ends, however it ends (a crash or a kill
    // included): the parent-death signal on Linux, a kill-on-close job object on Windows.
    bool dies_with_us = false;
};
class Process {
public:
    // Null when the child could not be started; `error` then holds the reason.
    static std::unique_ptr<Process> start(Launch const& launch, std::string* error = nullptr);
    ~Process();                        // a child still running is killed (SIGKILL) and reaped
    Process(Process const&) = delete;
    Process& operator=(Process const&) = delete;

    bool read_line(std::string& line); // false once standard output has ended; strips "\n" / "\r\n"
    bool has_exited();                 // never blocks
    int wait();                        // blocks; the exit status (128 + signal for a signalled child)
    int pid() const;
    // Suspension: SIGSTOP / SIGCONT, or NtSuspendProcess / NtResumeProcess where available.
    // Each returns false when the platform call failed or the child has exited.
    bool suspend();
    bool resume();
    // SIGTERM (followed by SIGCONT, so a stopped child gets it too) / TerminateProcess with
    // status 1; the caller then waits.
    bool terminate();
    // SIGKILL / TerminateProcess: the end a child cannot delay; the caller then waits.
    bool kill();

    struct Native;                     // pid and fds, or handles: defined in the platform file
private:
    explicit Process(std::unique_ptr<Native> native);
    std::unique_ptr<Native> native_;
};

// Starts a child that lives on its own: its standard streams are the null device, and it is never
// waited for or ended. False when it could not be started; `error` then holds the error's
// description alone, without the program, which the caller names in its own message.
bool spawn_detached(std::vector<std::string> const& argv, std::string* error = nullptr);

// Both streams captured whole. At the time-out the child is killed and `timed_out` is set.
// `ran` is true when the child started and ended by itself; `error` describes what went wrong.
struct Captured {
    bool ran = false;
    bool timed_out = false;
    int exit_status = -1;
    std::string out, err;
    std::string error;
};
Captured run_captured(Launch const& launch, std::chrono::milliseconds timeout);

// A seam for tests that end the process at the moment a child has been created: when set, it is
// called with the child's arguments right after the system call that created it returns, before
// anything else is done with the child. On Windows only, where the creation is one system call.
extern void (*CHILD_CREATED_PROBE)(std::vector<std::string> const& argv);
// A seam for tests of a creation the system fails for a moment (Windows only): when set, it is
// called before each attempt to create a child, and a non-zero answer is taken as the error code
// the system gave for that attempt, which then creates nothing.
extern unsigned long (*CHILD_CREATION_FAILURE_PROBE)();

// Whether a whole process can be suspended and resumed (NtSuspendProcess looked up in ntdll on
// Windows; the job-control signals elsewhere, always present).
bool process_suspension_supported();
} // namespace klipsor
