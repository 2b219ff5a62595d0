#include "os/process.hpp"

#include "os/error_text.hpp"
#include "os/process_shared.hpp"
#include "os/env.hpp"
#include "os/paths.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace klipsor {
namespace {
std::string win_error(DWORD code) { return system_error_text(static_cast<int>(code)); }

std::string last_error() { return win_error(GetLastError()); }

// An owned handle; both "no handle" values of the Win32 API count as empty.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { reset(); }
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset() {
        if (h_) CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// Windows hands a child one command-line string, which the child's C runtime (or
// CommandLineToArgvW) splits again by these rules: arguments are separated by spaces or tabs; a
// double quote starts or ends a quoted part in which spaces and tabs are kept; 2n backslashes
// followed by a quote give n backslashes and the quote toggles quoting; 2n+1 backslashes followed
// by a quote give n backslashes and a literal quote; backslashes anywhere else are literal. So an
// argument that is empty or holds a space, tab, line end or quote is put in quotes; inside them
// every run of backslashes that precedes a quote is doubled and the quote gets one more backslash,
// and a run at the very end is doubled because the closing quote follows it. Every other
// argument is passed as it is, backslashes included. The program name follows other rules: it
// runs to the next quote with no escapes at all, so it is always quoted and may not contain a
// quote (no Windows path can).
std::wstring quote_arg(std::wstring const& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t i = 0;
    while (true) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
            out += L'"';
        } else {
            out.append(backslashes, L'\\');
            out += arg[i];
        }
        ++i;
    }
    out += L'"';
    return out;
}

bool command_line(std::vector<std::string> const& argv, std::wstring& line, std::string& error) {
    if (argv[0].find('"') != std::string::npos) {
        error = "имя программы содержит кавычку: " + argv[0];
        return false;
    }
    line = L"\"" + widen(argv[0]) + L"\"";
    for (size_t i = 1; i < argv.size(); ++i) line += L" " + quote_arg(widen(argv[i]));
    return true;
}

bool same_name(std::wstring const& a, std::wstring const& b) {
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// The child's environment block: ours with env_set applied. Names are case-insensitive on
// Windows, so a set "Path" replaces "PATH"; the block is sorted the way CreateProcess documents
// it (by name, case-insensitive, ordinal), and ends with an extra NUL.
std::wstring environment_block(std::map<std::string, std::string> const& env_set) {
    std::vector<std::pair<std::wstring, std::wstring>> vars;
    for (auto const& [name, value] : env_all()) vars.emplace_back(widen(name), widen(value));
    for (auto const& [name, value] : env_set) {
        std::wstring const wname = widen(name);
        std::erase_if(vars, [&](auto const& v) { return same_name(v.first, wname); });
        vars.emplace_back(wname, widen(value));
    }
    std::sort(vars.begin(), vars.end(), [](auto const& a, auto const& b) {
        return CompareStringOrdinal(a.first.c_str(), -1, b.first.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (auto const& [name, value] : vars) {
        block += name + L"=" + value;
        block += L'\0';
    }
    if (vars.empty()) block += L'\0';
    block += L'\0';
    return block;
}

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    return sa;
}

bool open_null(Handle& h, DWORD access, std::string& error) {
    SECURITY_ATTRIBUTES sa = inheritable();
    h = Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
    if (!h) error = last_error();
    return bool(h);
}

// A pipe whose write end the child inherits. The read end stays ours: synchronous for read_line,
// or overlapped for run_captured, which needs a named pipe since anonymous pipes have no
// overlapped mode.
bool open_pipe(Handle& read_end, Handle& write_end, bool overlapped, std::string& error) {
    SECURITY_ATTRIBUTES sa = inheritable();
    if (!overlapped) {
        HANDLE r = nullptr, w = nullptr;
        if (!CreatePipe(&r, &w, nullptr, 0)) {
            error = last_error();
            return false;
        }
        read_end = Handle(r);
        write_end = Handle(w);
        if (!SetHandleInformation(w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            error = last_error();
            return false;
        }
        return true;
    }
    static std::atomic<unsigned long> counter{0};
    std::wstring const name = L"\\\\.\\pipe\\klipsor-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++counter) + L"-" + std::to_wstring(GetTickCount64());
    read_end = Handle(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                       65536, 65536, 0, nullptr));
    if (!read_end) {
        error = last_error();
        return false;
    }
    write_end = Handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!write_end) {
        error = last_error();
        return false;
    }
    return true;
}

// The three standard handles of the child, all inheritable.
struct Streams {
    HANDLE in, out, err;
};

// The exit status of a child we end.
constexpr UINT TERMINATED_STATUS = 1;

// The job object of the children that die with us: the system kills every process in it when its
// last handle closes, which happens when our process ends, however it ends. The handle is never
// closed before that.
HANDLE dying_with_us_job(std::string& error) {
    static HANDLE const job = [] {
        HANDLE h = CreateJobObjectW(nullptr, nullptr);
        if (!h) return HANDLE(nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
        info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &info, sizeof info)) {
            CloseHandle(h);
            return HANDLE(nullptr);
        }
        return h;
    }();
    if (!job) error = "не удалось создать объект задания";
    return job;
}

// The attributes a child is created with: the handles it inherits and, for a child that dies with
// us, the job it belongs to from its creation on. Naming the handles keeps a child started by
// another thread at the same moment from picking up handles meant for this one; creating the
// child inside the job leaves no moment at which our end could leave it running outside it.
class ChildAttributes {
public:
    ChildAttributes(Streams const* s, HANDLE job) {
        if (s)
            for (HANDLE h : {s->in, s->out, s->err})
                if (std::find(handles_, handles_ + handle_count_, h) == handles_ + handle_count_)
                    handles_[handle_count_++] = h;
        job_ = job;
        DWORD const wanted = (handle_count_ ? 1 : 0) + (job_ ? 1 : 0);
        if (wanted == 0) return;
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, wanted, 0, &size);
        buf_.resize(size);
        auto* const list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
        if (size == 0 || !InitializeProcThreadAttributeList(list, wanted, 0, &size)) return;
        list_ = list;
        if (handle_count_)
            has_handles_ = UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_,
                                                     handle_count_ * sizeof(HANDLE), nullptr, nullptr);
        if (job_)
            has_job_ = UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_, sizeof job_, nullptr,
                                                 nullptr);
    }
    ~ChildAttributes() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }
    ChildAttributes(ChildAttributes const&) = delete;
    ChildAttributes& operator=(ChildAttributes const&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return has_handles_ || has_job_ ? list_ : nullptr; }
    bool in_job() const { return has_job_; }

private:
    HANDLE handles_[3]{};
    size_t handle_count_ = 0;
    HANDLE job_ = nullptr;
    std::vector<char> buf_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool has_handles_ = false;
    bool has_job_ = false;
};

// Where the system cannot create a child inside a job, the child starts suspended and runs only
// once it is in the job, so not even its first instruction runs outside it.
bool enter_job(PROCESS_INFORMATION const& pi, HANDLE job, std::string& error) {
    if (!AssignProcessToJobObject(job, pi.hProcess)) error = last_error();
    if (!error.empty() || ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
        if (error.empty()) error = last_error();
        TerminateProcess(pi.hProcess, TERMINATED_STATUS);
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return false;
    }
    return true;
}

constexpr int CREATION_ATTEMPTS = 3;
constexpr DWORD CREATION_RETRY_PAUSE_MS = 100;

// Starts the child. Only the three handles in `s` are inherited. The program is found by
// CreateProcessW itself (lpApplicationName is null): a bare name is looked up in the program's
// folder, the current folder, the system folders and PATH, and ".exe" is appended when the name
// has no extension.
bool create(std::vector<std::string> const& argv, std::map<std::string, std::string> const& env_set,
            Streams const* s, PROCESS_INFORMATION& pi, std::string& error, bool dies_with_us = false) {
    std::wstring line;
    if (!command_line(argv, line, error)) return false;
    std::wstring env = environment_block(env_set);
    HANDLE job = nullptr;
    if (dies_with_us && !(job = dying_with_us_job(error))) return false;
    ChildAttributes const attrs(s, job);
    // The children that die with us are the FFmpeg runs, whose standard streams are all ours: they
    // get no console. A console program started with one of its own (CREATE_NO_WINDOW) gets a
    // console host process beside it, which is given the child's streams. With it, under Wine, a
    // quit during an encode now and then could not remove the encode's work directory (empty, yet
    // held until the program's own end); without it, that was not seen again.
    DWORD flags = (dies_with_us ? DETACHED_PROCESS : CREATE_NO_WINDOW) | CREATE_UNICODE_ENVIRONMENT;
    bool const join_later = job && !attrs.in_job();
    if (join_later) flags |= CREATE_SUSPENDED;

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(STARTUPINFOW);
    if (s) {
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = s->in;
        si.StartupInfo.hStdOutput = s->out;
        si.StartupInfo.hStdError = s->err;
    }
    // Without the handle list (older systems) the child inherits every inheritable handle; ours
    // are all made non-inheritable except the child's own ends, so that is only wider in theory.
    if (attrs.list()) {
        si.StartupInfo.cb = sizeof(STARTUPINFOEXW);
        si.lpAttributeList = attrs.list();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    // ERROR_INTERNAL_ERROR means the new process itself failed to come up and nothing was
    // created; under Wine, with many programs starting at once, a few creations in some thousands
    // end so. Another attempt then starts the program; any other failure is final.
    DWORD code = ERROR_SUCCESS;
    for (int attempt = 1;; ++attempt) {
        code = CHILD_CREATION_FAILURE_PROBE ? CHILD_CREATION_FAILURE_PROBE() : ERROR_SUCCESS;
        if (code == ERROR_SUCCESS &&
            !CreateProcessW(nullptr, line.data(), nullptr, nullptr, s ? TRUE : FALSE, flags, env.data(), nullptr,
                            &si.StartupInfo, &pi))
            code = GetLastError();
        if (code != ERROR_INTERNAL_ERROR || attempt == CREATION_ATTEMPTS) break;
        Sleep(CREATION_RETRY_PAUSE_MS);
    }
    if (code != ERROR_SUCCESS) {
        error = win_error(code);
        return false;
    }
    if (CHILD_CREATED_PROBE) CHILD_CREATED_PROBE(argv);
    return !join_later || enter_job(pi, job, error);
}

using NtProcessCall = LONG(NTAPI*)(HANDLE);

struct Suspension {
    NtProcessCall suspend = nullptr;
    NtProcessCall resume = nullptr;
};

// NtSuspendProcess and NtResumeProcess are exported by ntdll but not declared by the SDK, so they
// are looked up at run time; without them a process cannot be suspended as a whole.
Suspension const& suspension() {
    static Suspension const s = [] {
        Suspension r;
        if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
            // The cast through void(*)() tells the compiler the signature change is intended.
            r.suspend = reinterpret_cast<NtProcessCall>(
                reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtSuspendProcess")));
            r.resume = reinterpret_cast<NtProcessCall>(
                reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtResumeProcess")));
        }
        return r;
    }();
    return s;
}

} // namespace

struct Process::Native {
    Handle process;
    DWORD pid = 0;
    Handle out;              // read end of the child's standard output; closed at its end
    std::string buffer;      // bytes read but not yet returned as lines

    bool exited() const { return WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0; }
};

Process::Process(std::unique_ptr<Native> native) : native_(std::move(native)) {}

Process::~Process() {
    if (!native_ || !native_->process) return;
    if (!native_->exited()) {
        TerminateProcess(native_->process.get(), TERMINATED_STATUS);
        WaitForSingleObject(native_->process.get(), INFINITE);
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
        Handle in, out_read, out_write, err;
        if (!open_null(in, GENERIC_READ, reason)) return fail(start_failure(launch.argv[0], reason));
        if (launch.stdout_lines) {
            if (!open_pipe(out_read, out_write, false, reason)) return fail(start_failure(launch.argv[0], reason));
        } else if (!open_null(out_write, GENERIC_WRITE, reason)) {
            return fail(start_failure(launch.argv[0], reason));
        }
        if (launch.stderr_path.empty()) {
            if (!open_null(err, GENERIC_WRITE, reason)) return fail(start_failure(launch.argv[0], reason));
        } else {
            // Shared for reading and writing, so the caller can read the file while the child runs
            // or right after it, through a handle of its own.
            SECURITY_ATTRIBUTES sa = inheritable();
            err = Handle(CreateFileW(to_native(launch.stderr_path).c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!err) return fail("не удалось создать " + launch.stderr_path + ": " + last_error());
        }
        Streams const s{in.get(), out_write.get(), err.get()};
        PROCESS_INFORMATION pi{};
        if (!create(launch.argv, launch.env_set, &s, pi, reason, launch.dies_with_us))
            return fail(start_failure(launch.argv[0], reason));
        CloseHandle(pi.hThread);
        auto native = std::make_unique<Native>();
        native->process = Handle(pi.hProcess);
        native->pid = pi.dwProcessId;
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
        DWORD read = 0;
        // A broken pipe (every writer has closed it) is the normal end of the output; a read that
        // returns no bytes without ending the pipe is simply tried again.
        while (true) {
            if (!ReadFile(n.out.get(), chunk, static_cast<DWORD>(size), &read, nullptr) && GetLastError() != ERROR_MORE_DATA)
                return 0;
            if (read > 0) return read;
        }
    }, line);
    if (!open) n.out.reset();
    return got;
}

bool Process::has_exited() { return native_->exited(); }

int Process::wait() {
    WaitForSingleObject(native_->process.get(), INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(native_->process.get(), &code)) return -1;
    return static_cast<int>(code);
}

int Process::pid() const { return static_cast<int>(native_->pid); }

bool Process::suspend() {
    auto const fn = suspension().suspend;
    if (!fn || native_->exited()) return false;
    return fn(native_->process.get()) >= 0;
}

bool Process::resume() {
    auto const fn = suspension().resume;
    if (!fn || native_->exited()) return false;
    return fn(native_->process.get()) >= 0;
}

bool Process::terminate() {
    if (native_->exited()) return false;
    return TerminateProcess(native_->process.get(), TERMINATED_STATUS) != 0;
}

bool Process::kill() { return terminate(); }

namespace {
// One stream of a captured child, read with overlapped calls so that a single wait covers both
// streams and the deadline.
struct Reader {
    Handle pipe;
    Handle event;
    OVERLAPPED ov{};
    char buf[65536];
    bool pending = false;
    std::string* sink = nullptr;

    bool open() const { return bool(pipe); }
    // Starts the next read; false once the stream has ended.
    bool start_read() {
        ov = OVERLAPPED{};
        ov.hEvent = event.get();
        if (ReadFile(pipe.get(), buf, sizeof buf, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING) {
            pending = true;  // also on immediate success: the event is set either way
            return true;
        }
        pipe.reset();
        return false;
    }
    void finish_read() {
        DWORD got = 0;
        pending = false;
        if (GetOverlappedResult(pipe.get(), &ov, &got, FALSE) || GetLastError() == ERROR_MORE_DATA) {
            sink->append(buf, got);
            start_read();
        } else {
            pipe.reset();  // ERROR_BROKEN_PIPE: every writer has closed it
        }
    }
    void cancel() {
        if (!pending) return;
        DWORD got = 0;
        CancelIoEx(pipe.get(), &ov);
        GetOverlappedResult(pipe.get(), &ov, &got, TRUE);  // the buffer must outlive the read
        pending = false;
    }
};
} // namespace

namespace {
using Clock = std::chrono::steady_clock;

DWORD ms_until(Clock::time_point t) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
}

// Starts the child of run_captured with both streams on pipes whose read ends are the readers'.
bool start_captured(Launch const& launch, Reader (&readers)[2], Handle& process, std::string& reason) {
    Handle in, out_write, err_write;
    if (!open_null(in, GENERIC_READ, reason) || !open_pipe(readers[0].pipe, out_write, true, reason) ||
        !open_pipe(readers[1].pipe, err_write, true, reason))
        return false;
    for (auto& r : readers) {
        r.event = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!r.event) {
            reason = last_error();
            return false;
        }
    }
    Streams const s{in.get(), out_write.get(), err_write.get()};
    PROCESS_INFORMATION pi{};
    if (!create(launch.argv, launch.env_set, &s, pi, reason, launch.dies_with_us)) return false;
    CloseHandle(pi.hThread);
    process = Handle(pi.hProcess);
    // Our copies of the child's ends close here: the pipes end when the child's close.
    return true;
}

// The child's end is waited for beside its streams: a process it started may hold them open
// after it has ended (under Wine the console host of a console program can), so once it has
// ended they are read for a short while more, not to their end. Sets `timed_out` or `error`
// when the reading stopped for either.
void read_until_ended(Reader (&readers)[2], HANDLE process, Clock::time_point deadline, Captured& c) {
    for (auto& r : readers) r.start_read();
    bool exited = false;
    auto drain_end = Clock::time_point::max();
    while (readers[0].open() || readers[1].open()) {
        HANDLE events[3];
        Reader* owners[2];
        DWORD n = 0;
        for (auto& r : readers)
            if (r.open()) {
                events[n] = r.event.get();
                owners[n++] = &r;
            }
        DWORD const streams = n;
        if (!exited) events[n++] = process;
        DWORD wait_ms = ms_until(deadline);
        if (exited) wait_ms = std::min<DWORD>(wait_ms, ms_until(drain_end));
        DWORD const w = WaitForMultipleObjects(n, events, FALSE, wait_ms);
        if (w == WAIT_TIMEOUT) {
            if (exited && ms_until(deadline) > 0) return;  // drained: the child's own output is in
            c.timed_out = true;
            return;
        }
        if (w >= WAIT_OBJECT_0 + n) {
            c.error = last_error();
            return;
        }
        if (w - WAIT_OBJECT_0 == streams) {
            exited = true;
            drain_end = Clock::now() + EXITED_CHILD_DRAIN;
            continue;
        }
        owners[w - WAIT_OBJECT_0]->finish_read();
    }
}

// The streams have ended or been drained; the child may still run (it closed them, or handed
// them on). True once it has ended, with `c` filled in; else `timed_out` or `error` is set.
bool wait_for_end(Reader (&readers)[2], HANDLE process, Clock::time_point deadline, Captured& c) {
    DWORD const w = WaitForSingleObject(process, ms_until(deadline));
    if (w == WAIT_OBJECT_0) {
        for (auto& r : readers) r.cancel();
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        c.ran = true;
        c.exit_status = static_cast<int>(code);
        return true;
    }
    c.timed_out = w == WAIT_TIMEOUT;
    if (!c.timed_out) c.error = last_error();
    return false;
}
} // namespace

void capture_child(Launch const& launch, std::chrono::milliseconds timeout, Captured& c) {
    try {
        auto const deadline = Clock::now() + timeout;
        Reader readers[2];
        readers[0].sink = &c.out;
        readers[1].sink = &c.err;
        Handle process;
        std::string reason;
        if (!start_captured(launch, readers, process, reason)) {
            c.error = start_failure(launch.argv[0], reason);
            return;
        }
        read_until_ended(readers, process.get(), deadline, c);
        if (!c.timed_out && c.error.empty() && wait_for_end(readers, process.get(), deadline, c)) return;
        TerminateProcess(process.get(), TERMINATED_STATUS);
        WaitForSingleObject(process.get(), INFINITE);
        for (auto& r : readers) r.cancel();
    } catch (std::exception const& e) {
        c.error = e.what();
    }
}

bool process_suspension_supported() { return suspension().suspend && suspension().resume; }

bool spawn_detached(std::vector<std::string> const& argv, std::string* error) {
    try {
        if (auto const bad = check_launch(Launch{argv, {}, {}, false}); !bad.empty()) {
            if (error) *error = bad;
            return false;
        }
        // All three standard handles are the null device, as on POSIX: a child without them fails
        // on its first write or passes the lack on to the processes it starts itself.
        std::string reason;
        Handle in, out;
        if (!open_null(in, GENERIC_READ, reason) || !open_null(out, GENERIC_WRITE, reason)) {
            if (error) *error = reason;
            return false;
        }
        Streams const s{in.get(), out.get(), out.get()};
        PROCESS_INFORMATION pi{};
        if (!create(argv, {}, &s, pi, reason)) {
            if (error) *error = reason;
            return false;
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return true;
    } catch (std::exception const& e) {
        if (error) *error = e.what();
        return false;
    }
}
} // namespace klipsor
