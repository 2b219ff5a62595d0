/*
 * Finds the child's earliest thread in a snapshot and reads its suspend count by suspending and
 * resuming it once. During the search only the best candidate's handle stays open.
 */
#include "child_suspension.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>

namespace klipsor::test {
namespace {
std::uint64_t creation_time(HANDLE thread) {
    FILETIME created{}, exited{}, kernel{}, user{};
    // The largest value makes a thread of unknown age lose to one whose time can be read.
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) return UINT64_MAX;
    return (std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}
} // namespace

// The thread handle that CreateProcessW returned stays inside the process layer, so the main thread
// is found in a thread snapshot: of the child's threads, the one created first.
int suspend_count(int pid) {
    HANDLE const snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    HANDLE main_thread = nullptr;
    std::uint64_t main_created = UINT64_MAX;
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // A thread snapshot covers the whole system, whatever process id is passed.
        if (entry.th32OwnerProcessID != static_cast<DWORD>(pid)) continue;
        HANDLE const t = OpenThread(THREAD_SUSPEND_RESUME | THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (!t) continue;
        // The second condition accepts the first thread even when its time is unknown.
        if (std::uint64_t const created = creation_time(t); created < main_created || !main_thread) {
            if (main_thread) CloseHandle(main_thread);
            main_thread = t;
            main_created = created;
        } else {
            CloseHandle(t);
        }
    }
    CloseHandle(snapshot);
    if (!main_thread) return -1;
    DWORD const previous = SuspendThread(main_thread);
    // Resumed only after a successful suspension; otherwise the child's own count would drop by
    // one.
    if (previous != static_cast<DWORD>(-1)) ResumeThread(main_thread);
    CloseHandle(main_thread);
    return previous == static_cast<DWORD>(-1) ? -1 : static_cast<int>(previous);
}
} // namespace klipsor::test
