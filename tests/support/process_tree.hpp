// Looking at other processes from a test: the children of a process by program name, whether a
// process still lives, and killing one outright (SIGKILL / TerminateProcess).
#pragma once
#include <string>
#include <vector>

namespace klipsor::test {
// Ids of the live processes whose parent is `parent` and whose program file name (without
// ".exe") is `name`.
std::vector<int> children_named(int parent, std::string const& name);
// False once the process has ended (a zombie counts as ended).
bool process_alive(int pid);
// Sends `signal` on POSIX; on Windows any value ends the process with TerminateProcess.
bool kill_process(int pid, int signal);
} // namespace klipsor::test
