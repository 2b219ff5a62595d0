// The termination requests of a POSIX session (SIGTERM, SIGINT, SIGHUP) end the program the way
// the quit command does: the shutdown routine, then exit status 0.
#pragma once

namespace klipsor {
// Blocks the three signals in the calling thread, which every thread started later inherits,
// and handles them on a thread of their own. Call in main before any other thread exists.
void handle_stop_signals();
} // namespace klipsor
