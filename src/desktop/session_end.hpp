// The end of the user's session (logoff, shutdown, restart) ends the program the way the quit
// command does: the shutdown routine, then exit status 0. Windows only tells this to a program
// that has a top-level window, so one that is never shown receives it (session_end_win32.cpp).
#pragma once

namespace klipsor {
// Starts the thread of the hidden window. Errors are ignored: without the window the program
// works as before and is ended by the system at the session's end.
void handle_session_end();
} // namespace klipsor
