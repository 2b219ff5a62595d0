#include "os/process.hpp"

#include "os/error_text.hpp"
#include "os/process_shared.hpp"
#include "os/env.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace klipsor {
namespace {
std::string os_error(int err) { return system_error_text(err); }

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Every descriptor we open is close-on-exec, so a child started by another thread at the same
// moment never inherits it; the spawn's dup2 onto 0, 1 and 2 clears the flag on the copies only.
// Descriptors 0 to 2 are moved up, because the dup2 sequence would otherwise overwrite a source
// that happens to be one of the targets (possible when our own standard streams are closed).
bool keep_above_std(Fd& fd, std::string& error) {
    if (fd.get() > 2) return true;
    int const moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        error = os_error(errno);
        return false;
    }
    fd = Fd(moved);
    return true;
}

bool open_fd(Fd& fd, char const* path, int flags, std::string& error) {
    int raw;
    do raw = ::open(path, flags | O_CLOEXEC, 0600);
    while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        error = os_error(errno);
        return false;
    }
    fd = Fd(raw);
    return keep_above_std(fd, error);
}

bool open_pipe(Fd& read_end, Fd& write_end, std::string& error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = os_error(errno);
        return false;
    }
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    return keep_above_std(read_end, error) && keep_above_std(write_end, error);
}

int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

void reap_blocking(pid_t pid, int* status) {
    int st = 0;
    pid_t r;
    do r = ::waitpid(pid, &st, 0);
    while (r < 0 && errno == EINTR);
    if (status) *status = r == pid ? decode_status(st) : -1;
}

// Descriptors that become the child's standard input, output and error.
struct Streams {
    int in, out, err;
};

// Starts argv with the given environment ("NAME=value" entries). Returns the pid, or -1 with
// `error` set. glibc's posix_spawn runs the exec in a vfork-like child and hands an exec failure
// (a missing program, no execute permission) back as its return value, so a failed start is
// reported here and never shows up later as an exit status of 127.
pid_t spawn(std::vector<std::string> const& argv, std::vector<std::string> const& env, Streams const& s,
            bool new_session, std::string& error) {
    std::vector<char*> cargv;
    for (auto const& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (auto const& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&fa); rc != 0) {
        error = os_error(rc);
        return -1;
    }
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
        posix_spawn_file_actions_destroy(&fa);
        error = os_error(rc);
        return -1;
    }
    int rc = posix_spawn_file_actions_adddup2(&fa, s.in, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, s.out, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, s.err, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors that other code left inheritable (sockets among them) must not reach the child:
    // a browser that outlives us would otherwise keep our listening socket open.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
    // The child starts with no blocked signals and default dispositions: we may ignore SIGPIPE or
    // block signals in some thread, and both would otherwise pass through exec.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);

    pid_t pid = -1;
    if (rc == 0) {
        // A bare name is looked up in PATH, a name with a slash is taken as a path.
        if (argv[0].find('/') == std::string::npos)
            rc = posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
        else
            rc = posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        error = os_error(rc);
        return -1;
    }
    return pid;
}

// Runs `task` on one thread that lives as long as the process. The parent-death signal is sent
// when the thread that forked the child ends, not the process, so every child that dies with us
// is forked there. Its state is never destroyed: the thread still waits on it while the process
// exits.
void on_spawner_thread(std::function<void()> const& task) {
    struct State {
        std::mutex callers;  // one task at a time
        std::mutex m;
        std::condition_variable cv;
        std::function<void()> const* pending = nullptr;
        bool done = false;
    };
    static State* const st = new State;
    static std::once_flag started;
    std::call_once(started, [] {
        std::thread([] {
            std::unique_lock lock(st->m);
            while (true) {
                st->cv.wait(lock, [] { return st->pending && !st->done; });
                (*st->pending)();
                st->done = true;
                st->cv.notify_all();
            }
        }).detach();
    });
    std::scoped_lock one(st->callers);
    std::unique_lock lock(st->m);
    st->pending = &task;
    st->done = false;
    st->cv.notify_all();
    st->cv.wait(lock, [] { return st->done; });
    st->pending = nullptr;
}

// The files execve tries for argv[0]: the name itself when it has a slash, else each PATH entry
// joined with it (an empty entry is the current directory), as the shell's search does.
std::vector<std::string> exec_candidates(std::string const& program) {
    if (program.find('/') != std::string::npos) return {program};
    char const* path = std::getenv("PATH");
    std::string const dirs = path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        size_t const colon = dirs.find(':', pos);
        std::string const dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    return out;
}

void close_from(unsigned first, unsigned last, int fallback_limit) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
    for (long fd = first; fd <= static_cast<long>(last) && fd < fallback_limit; ++fd) ::close(static_cast<int>(fd));
}

// Everything the forked child needs, prepared before the fork: between fork and exec only
// async-signal-safe calls are made.
struct ExecPlan {
    std::vector<char*> argv, envp;
    std::vector<char const*> candidates;
    Streams s;
    int report_fd;         // write end of the close-on-exec pipe that carries an exec failure
    pid_t parent;
    int fd_limit;
};

[[noreturn]] void exec_child(ExecPlan const& p) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    // The parent may have died between the fork and the prctl: then no signal would ever come.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
    if (::getppid() != p.parent) ::_exit(127);
    if (!err && (::dup2(p.s.in, 0) < 0 || ::dup2(p.s.out, 1) < 0 || ::dup2(p.s.err, 2) < 0)) err = errno;
    if (!err) {
        unsigned const report = static_cast<unsigned>(p.report_fd);
        if (report > 3) close_from(3, report - 1, p.fd_limit);
        close_from(report + 1, ~0U, p.fd_limit);
        bool denied = false;
        for (char const* file : p.candidates) {
            ::execve(file, p.argv.data(), p.envp.data());
            err = errno;
            if (err == EACCES) denied = true;
            else if (err != ENOENT && err != ENOTDIR) break;
        }
        if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
    }
    ssize_t const n = ::write(p.report_fd, &err, sizeof err);
    (void)n;
    ::_exit(127);
}

// Starts a child that gets SIGKILL when we end, with a fork of our own: posix_spawn cannot set
// the parent-death signal. An exec failure comes back through the report pipe, so a failed start
// is an error here as with posix_spawn.
pid_t spawn_dying_with_us(std::vector<std::string> const& argv, std::vector<std::string> const& env,
                          Streams const& s, std::string& error) {
    std::vector<std::string> const files = exec_candidates(argv[0]);
    ExecPlan p{};
    for (auto const& a : argv) p.argv.push_back(const_cast<char*>(a.c_str()));
    p.argv.push_back(nullptr);
    for (auto const& e : env) p.envp.push_back(const_cast<char*>(e.c_str()));
    p.envp.push_back(nullptr);
    for (auto const& f : files) p.candidates.push_back(f.c_str());
    p.s = s;
    p.parent = ::getpid();
    rlimit lim{};
    p.fd_limit = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? static_cast<int>(lim.rlim_cur) : 65536;
    Fd report_read, report_write;
    if (!open_pipe(report_read, report_write, error)) return -1;
    p.report_fd = report_write.get();

    pid_t pid = -1;
    int fork_error = 0;
    on_spawner_thread([&] {
        pid = ::fork();
        if (pid == 0) exec_child(p);
        if (pid < 0) fork_error = errno;
    });
    if (pid < 0) {
        error = os_error(fork_error);
        return -1;
    }
    report_write.reset();
    int child_error = 0;
    ssize_t got;
    do got = ::read(report_read.get(), &child_error, sizeof child_error);
    while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        reap_blocking(pid, nullptr);
        error = os_error(child_error);
        return -1;
    }
    return pid;
}

std::vector<std::string> child_env(std::map<std::string, std::string> const& env_set) {
    auto vars = env_all();
    for (auto const& [name, value] : env_set) vars[name] = value;
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (auto const& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}
} // namespace

struct Process::Native {
    pid_t pid = -1;
    Fd out;                 // read end of the child's standard output; closed at its end
    std::string buffer;     // bytes read but not yet returned as lines
    // Guards `reaped` and `status`. The pid is reaped only while it is held, and signals are
    // sent only while it is held and the pid is not reaped, so a signal can never reach another
    // process that has been given the same pid after ours was reaped.
    std::mutex m;
    bool reaped = false;
    int status = -1;

    // caller holds m
    bool reap_if_exited() {
        if (reaped) return true;
        int st = 0;
        pid_t r;
        do r = ::waitpid(pid, &st, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == 0) return false;
        reaped = true;
        status = r == pid ? decode_status(st) : -1;  // ECHILD: someone else reaped it
        return true;
    }
};

Process::Process(std::unique_ptr<Native> native) : native_(std::move(native)) {}

Process::~Process() {
    if (!native_) return;
    std::lock_guard lock(native_->m);
    if (!native_->reap_if_exited()) {
        ::kill(native_->pid, SIGKILL);
        reap_blocking(native_->pid, &native_->status);
        native_->reaped = true;
    }
}

std::unique_ptr<Process> Process::start(Launch const& launch, std::string* error) {
    try {
        if (auto const bad = check_launch(launch); !bad.empty()) {
            if (error) *error = bad;
            return nullptr;
        }
        std::string reason;
        auto fail = [&](std::string const& text) -> std::unique_ptr<Process> {
            if (error) *error = text;
            return nullptr;
        };
        Fd in, out_read, out_write, err;
        if (!open_fd(in, "/dev/null", O_RDONLY, reason)) return fail(start_failure(launch.argv[0], reason));
        if (launch.stdout_lines) {
            if (!open_pipe(out_read, out_write, reason)) return fail(start_failure(launch.argv[0], reason));
        } else if (!open_fd(out_write, "/dev/null", O_WRONLY, reason)) {
            return fail(start_failure(launch.argv[0], reason));
        }
        if (launch.stderr_path.empty()) {
            if (!open_fd(err, "/dev/null", O_WRONLY, reason)) return fail(start_failure(launch.argv[0], reason));
        } else if (!open_fd(err, launch.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, reason)) {
            return fail("не удалось создать " + launch.stderr_path + ": " + reason);
        }
        Streams const streams{in.get(), out_write.get(), err.get()};
        pid_t const pid = launch.dies_with_us ? spawn_dying_with_us(launch.argv, child_env(launch.env_set), streams, reason)
                                              : spawn(launch.argv, child_env(launch.env_set), streams, false, reason);
        if (pid < 0) return fail(start_failure(launch.argv[0], reason));
        auto native = std::make_unique<Native>();
        native->pid = pid;
        native->out = std::move(out_read);
        return std::unique_ptr<Process>(new Process(std::move(native)));
    } catch (std::exception const& e) {
        if (error) *error = e.what();
        return nullptr;
    }
}

bool Process::read_line(std::string& line) {
    Native& n = *native_;
    bool open = static_cast<bool>(n.out);
    bool const got = next_line(n.buffer, open, [&](char* chunk, size_t size) -> long long {
        ssize_t r;
        do {
            r = ::read(n.out.get(), chunk, size);
        } while (r < 0 && errno == EINTR);
        return r;
    }, line);
    if (!open) n.out.reset();
    return got;
}

bool Process::has_exited() {
    std::lock_guard lock(native_->m);
    return native_->reap_if_exited();
}

int Process::wait() {
    Native& n = *native_;
    while (true) {
        {
            std::lock_guard lock(n.m);
            if (n.reap_if_exited()) return n.status;
        }
        // Wait without reaping (WNOWAIT), outside the lock, so that has_exited, suspend and
        // terminate stay usable from other threads while we block; the reap happens above.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(n.pid), &info, WEXITED | WNOWAIT) != 0 && errno != EINTR) {
            std::lock_guard lock(n.m);
            if (!n.reap_if_exited()) {
                n.reaped = true;  // waitid failing for good means the pid is no longer our child
                n.status = -1;
            }
            return n.status;
        }
    }
}

int Process::pid() const { return static_cast<int>(native_->pid); }

bool Process::suspend() {
    std::lock_guard lock(native_->m);
    if (native_->reap_if_exited()) return false;
    return ::kill(native_->pid, SIGSTOP) == 0;
}

bool Process::resume() {
    std::lock_guard lock(native_->m);
    if (native_->reap_if_exited()) return false;
    return ::kill(native_->pid, SIGCONT) == 0;
}

bool Process::terminate() {
    std::lock_guard lock(native_->m);
    if (native_->reap_if_exited()) return false;
    // A stopped process keeps SIGTERM pending until it runs again; the SIGCONT lets it act on it.
    bool const ok = ::kill(native_->pid, SIGTERM) == 0;
    ::kill(native_->pid, SIGCONT);
    return ok;
}

bool Process::kill() {
    std::lock_guard lock(native_->m);
    if (native_->reap_if_exited()) return false;
    return ::kill(native_->pid, SIGKILL) == 0;
}

namespace {
using Clock = std::chrono::steady_clock;

long long ms_until(Clock::time_point t) {
    return std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count());
}

// The child of run_captured, its standard output and error on pipes whose read ends are ours.
struct CapturedChild {
    pid_t pid = -1;
    Fd out, err;
    bool exited = false;  // reaped, with its raw status in `status`
    int status = 0;
};

bool start_captured(Launch const& launch, CapturedChild& child, std::string& reason) {
    Fd in, out_write, err_write;
    if (!open_fd(in, "/dev/null", O_RDONLY, reason) || !open_pipe(child.out, out_write, reason) ||
        !open_pipe(child.err, err_write, reason))
        return false;
    Streams const streams{in.get(), out_write.get(), err_write.get()};
    child.pid = launch.dies_with_us ? spawn_dying_with_us(launch.argv, child_env(launch.env_set), streams, reason)
                                    : spawn(launch.argv, child_env(launch.env_set), streams, false, reason);
    // Our copies of the child's ends close here: the pipes end when the child's close.
    return child.pid >= 0;
}

// One wait of at most `wait_ms` for data on either pipe, and what came appended to its text. A
// pipe that has ended is closed. False, with `error` set, when the wait itself failed.
bool read_available(CapturedChild& child, Captured& c, long long wait_ms, std::string& error) {
    std::string* sinks[2] = {&c.out, &c.err};
    Fd* sources[2] = {&child.out, &child.err};
    pollfd fds[2];
    int idx[2];
    int nfds = 0;
    for (int i = 0; i < 2; ++i)
        if (*sources[i]) {
            fds[nfds] = {sources[i]->get(), POLLIN, 0};
            idx[nfds++] = i;
        }
    int const r = ::poll(fds, static_cast<nfds_t>(nfds), static_cast<int>(wait_ms));
    if (r < 0 && errno == EINTR) return true;
    if (r < 0) {
        error = os_error(errno);
        return false;
    }
    for (int k = 0; k < nfds; ++k) {
        if (fds[k].revents == 0) continue;
        char chunk[65536];
        ssize_t const got = ::read(fds[k].fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0)
            sources[idx[k]]->reset();
        else
            sinks[idx[k]]->append(chunk, static_cast<size_t>(got));
    }
    return true;
}

// Both pipes are read as data arrives, so a child that fills one of them while we would be
// waiting on the other cannot block. The child's end is looked for between reads: a process it
// left behind may hold the pipes open, so once it has ended they are read for a short while
// more, not to their end. False, with `error` set, when the pipes could not be waited on.
bool read_until_ended(CapturedChild& child, Captured& c, Clock::time_point deadline, std::string& error) {
    constexpr long long EXIT_LOOK_MS = 50;
    auto drain_end = Clock::time_point::max();
    while (child.out || child.err) {
        long long const left = ms_until(deadline);
        if (left == 0) {
            c.timed_out = !child.exited;
            return true;
        }
        if (!child.exited && ::waitpid(child.pid, &child.status, WNOHANG) == child.pid) {
            child.exited = true;
            drain_end = Clock::now() + EXITED_CHILD_DRAIN;
        }
        long long wait_ms = std::min(left, EXIT_LOOK_MS);
        if (child.exited) {
            wait_ms = std::min<long long>(
                left, std::chrono::duration_cast<std::chrono::milliseconds>(drain_end - Clock::now()).count());
            if (wait_ms <= 0) return true;  // drained: the child's own output is in
        }
        if (!read_available(child, c, wait_ms, error)) return false;
    }
    return true;
}

// Both streams have ended; the child may still run (it closed them, or handed them on). True
// once it has ended (or is no longer ours), with `c` filled in; false at the deadline.
bool wait_for_end(CapturedChild const& child, Captured& c, Clock::time_point deadline) {
    auto step = std::chrono::milliseconds(1);
    while (!c.timed_out) {
        int st = 0;
        pid_t const r = ::waitpid(child.pid, &st, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r != 0) {
            c.ran = true;
            c.exit_status = r == child.pid ? decode_status(st) : -1;
            return true;
        }
        long long const left = ms_until(deadline);
        if (left == 0) {
            c.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::min(step, std::chrono::milliseconds(left)));
        step = std::min(step * 2, std::chrono::milliseconds(50));
    }
    return false;
}
} // namespace

void capture_child(Launch const& launch, std::chrono::milliseconds timeout, Captured& c) {
    try {
        auto const deadline = Clock::now() + timeout;
        CapturedChild child;
        std::string reason;
        if (!start_captured(launch, child, reason)) {
            c.error = start_failure(launch.argv[0], reason);
            return;
        }
        bool const read = read_until_ended(child, c, deadline, c.error);
        if (read && child.exited) {
            c.ran = true;
            c.exit_status = decode_status(child.status);
            return;
        }
        if (read && wait_for_end(child, c, deadline)) return;
        if (!child.exited) {
            ::kill(child.pid, SIGKILL);
            reap_blocking(child.pid, nullptr);
        }
    } catch (std::exception const& e) {
        c.error = e.what();
    }
}

bool process_suspension_supported() { return true; }

bool spawn_detached(std::vector<std::string> const& argv, std::string* error) {
    try {
        if (auto const bad = check_launch(Launch{argv, {}, {}, false}); !bad.empty()) {
            if (error) *error = bad;
            return false;
        }
        std::string reason;
        Fd in, out;
        if (!open_fd(in, "/dev/null", O_RDONLY, reason) || !open_fd(out, "/dev/null", O_WRONLY, reason)) {
            if (error) *error = reason;
            return false;
        }
        // Its own session, so that a hang-up or Ctrl+C aimed at our terminal leaves it running.
        pid_t const pid = spawn(argv, child_env({}), {in.get(), out.get(), out.get()}, true, reason);
        if (pid < 0) {
            if (error) *error = reason;
            return false;
        }
        // A thread of its own waits for the child, so no zombie is left behind when it ends first.
        try {
            std::thread([pid] { reap_blocking(pid, nullptr); }).detach();
        } catch (std::exception const&) {
            // No thread: the ended child stays a zombie until our process ends, which is harmless.
        }
        return true;
    } catch (std::exception const& e) {
        if (error) *error = e.what();
        return false;
    }
}
} // namespace klipsor
