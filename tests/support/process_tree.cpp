/*
 * Answers questions about processes from the system's own tables: a Toolhelp snapshot on Windows,
 * the stat files of /proc elsewhere. Nothing is cached, so an answer can be out of date as soon as
 * it returns. On both sides a process that has ended is left out of the children, even while the
 * system still lists it.
 */
#include "process_tree.hpp"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>

#include "os/paths.hpp"
#else
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#endif

namespace klipsor::test {
#ifdef _WIN32
std::vector<int> children_named(int parent, std::string const& name) {
    std::vector<int> out;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
        std::string exe = narrow(e.szExeFile);
        // Only the listed name is lowered, so `name` must come in lower case: "FFmpeg.exe" matches
        // "ffmpeg".
        for (char& c : exe) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (static_cast<int>(e.th32ParentProcessID) == parent && (exe == name || exe == name + ".exe") &&
            process_alive(static_cast<int>(e.th32ProcessID)))
            out.push_back(static_cast<int>(e.th32ProcessID));
    }
    CloseHandle(snap);
    return out;
}

bool process_alive(int pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
    // A process handle is signalled once the process ends, so a zero wait that times out means it
    // still runs.
    bool const alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return alive;
}

bool kill_process(int pid, int) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
    bool const ok = TerminateProcess(h, 9) != 0;
    CloseHandle(h);
    return ok;
}
#else
namespace {
// "pid (comm) state ppid ...": the name may hold spaces and parentheses, so it ends at the last ')'.
bool read_stat(int pid, std::string& comm, char& state, int& ppid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    // A process that is gone gives empty text and so false. "42 (a) b) S 7" gives comm "a) b",
    // state S and ppid 7.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto const open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    return static_cast<bool>(rest >> state >> ppid);
}
} // namespace

std::vector<int> children_named(int parent, std::string const& name) {
    std::vector<int> out;
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string const n = e.path().filename().string();
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string comm;
        char state = 0;
        int ppid = 0;
        // The kernel keeps 15 characters of a name, so "klipsor_test_child" is listed as
        // "klipsor_test_ch"; longer names that share those 15 are not told apart.
        if (read_stat(std::stoi(n), comm, state, ppid) && ppid == parent && comm == name.substr(0, 15) && state != 'Z')
            out.push_back(std::stoi(n));
    }
    return out;
}

bool process_alive(int pid) {
    std::string comm;
    char state = 0;
    int ppid = 0;
    return read_stat(pid, comm, state, ppid) && state != 'Z' && state != 'X';
}

// True means the signal was sent, not that the process has ended; process_alive tells that.
bool kill_process(int pid, int signal) { return ::kill(pid, signal) == 0; }
#endif
} // namespace klipsor::test
