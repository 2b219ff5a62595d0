// The child program of the process tests. Its arguments are a chain of commands, run in order:
//   args A B ...      print every further argument on a line of its own (takes the rest)
//   print TEXT        write TEXT to standard output with no line end
//   lines N MS        print "line 1" .. "line N", MS milliseconds apart, each flushed
//   stderr TEXT       write TEXT and a line end to standard error
//   flood BYTES       write BYTES bytes to standard error, then as many to standard output
//   env NAME          print the variable's value, or "<unset>"
//   hold PATH         create PATH, write our pid into it and keep it open until the end
//   streams PATH      write what the three standard streams lead to into PATH (std_streams.hpp)
//   closeout          close standard output and standard error
//   sleep SECONDS     sleep (fractions allowed)
//   leave SECONDS     start a copy of this program that holds our standard streams and sleeps
//   exit N            end with status N
// Output is written as bytes (UTF-8), with no line-end translation.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/env.hpp"
#include "os/paths.hpp"
#include "std_streams.hpp"

namespace {
int own_pid = 0;
std::ofstream held;

void leave_behind(double seconds);  // platform half, below

void out(std::string const& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

void err(std::string const& s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

void sleep_ms(double ms) { std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(ms * 1000))); }

int run(std::vector<std::string> const& a) {
    size_t i = 1;
    auto next = [&](char const* what) -> std::string {
        if (i >= a.size()) {
            err(std::string("kl_child: missing ") + what + "\n");
            std::exit(98);
        }
        return a[i++];
    };
    while (i < a.size()) {
        std::string const cmd = a[i++];
        if (cmd == "args") {
            for (; i < a.size(); ++i) out(a[i] + "\n");
        } else if (cmd == "print") {
            out(next("text"));
        } else if (cmd == "lines") {
            int const n = std::stoi(next("count"));
            double const ms = std::stod(next("interval"));
            for (int k = 1; k <= n; ++k) {
                if (k > 1) sleep_ms(ms);
                out("line " + std::to_string(k) + "\n");
            }
        } else if (cmd == "stderr") {
            err(next("text") + "\n");
        } else if (cmd == "flood") {
            size_t const n = std::stoul(next("size"));
            err(std::string(n, 'e'));
            out(std::string(n, 'o'));
        } else if (cmd == "env") {
            auto const v = klipsor::env_get(next("name"));
            out((v ? *v : std::string("<unset>")) + "\n");
        } else if (cmd == "hold") {
            held.open(klipsor::to_native(next("path")), std::ios::binary | std::ios::trunc);
            held << own_pid << std::flush;
        } else if (cmd == "streams") {
            std::ofstream(klipsor::to_native(next("path")), std::ios::binary) << std_stream_kinds() << "\n";
        } else if (cmd == "closeout") {
            std::fclose(stdout);
            std::fclose(stderr);
        } else if (cmd == "leave") {
            leave_behind(std::stod(next("seconds")));
        } else if (cmd == "sleep") {
            sleep_ms(std::stod(next("seconds")) * 1000);
        } else if (cmd == "exit") {
            return std::stoi(next("status"));
        } else {
            err("kl_child: unknown command " + cmd + "\n");
            return 99;
        }
    }
    return 0;
}
} // namespace

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>

namespace {
void leave_behind(double seconds) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" sleep " + klipsor::widen(std::to_string(seconds));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) std::exit(97);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}
} // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    own_pid = _getpid();
    std::vector<std::string> a;
    for (int i = 0; i < argc; ++i) a.push_back(klipsor::narrow(argv[i]));
    return run(a);
}
#else
#include <unistd.h>

namespace {
void leave_behind(double seconds) {
    pid_t const pid = fork();
    if (pid < 0) std::exit(97);
    if (pid == 0) {
        sleep_ms(seconds * 1000);
        _exit(0);
    }
}
} // namespace

int main(int argc, char** argv) {
    own_pid = static_cast<int>(getpid());
    return run(std::vector<std::string>(argv, argv + argc));
}
#endif
