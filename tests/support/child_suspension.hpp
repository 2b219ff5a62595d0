// The suspensions a child process really holds, read from the system rather than from our own
// record of what was applied to it. Built from child_suspension_posix.cpp or _win32.cpp.
#pragma once

namespace klipsor::test {
// Windows: the suspend count of the child's main thread (the thread it created first), read as the
// previous count that SuspendThread reports, after which ResumeThread restores it. A whole-process
// suspension counts on every thread and nests, so two suspensions read 2. The count changes within
// the suspending call itself, so it can be read right after it.
// Linux: the job-control stop does not nest: 1 while the child is stopped, else 0, read from /proc.
// A stop or continue signal takes effect a moment after it is sent, so wait for the value.
// -1 when the child cannot be looked at (it has ended, or is not ours).
int suspend_count(int pid);
} // namespace klipsor::test
