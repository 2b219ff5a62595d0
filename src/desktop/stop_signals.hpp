// The termination requests of a POSIX session (SIGTERM, SIGINT, SIGHUP) end the program the way
// the quit command does: the shutdown routine, then exit status 0.
#pragma once

namespace klipsor {
// Installs the handler of the three signals, which wakes a thread of their own that runs the
// shutdown routine. Children start with default dispositions, so they never inherit it.
void handle_stop_signals();
} // namespace klipsor
