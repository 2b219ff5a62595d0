// Window mode: the control page in the program's own desktop window, with the folder dialog and
// folder drops that the bridge (desktop_api.hpp) offers the page. Built from window_gtk.cpp (GTK 3
// with WebKitGTK 4.1) or window_none.cpp (no window shell: the Windows build, Linux without it).
#pragma once
#include <string>

namespace klipsor {
class Server;

// True when this build has a window shell and it can open a window here (the display opens).
// Asked once at start-up; the answer becomes WINDOW_SHELL.
bool window_available();

// The window branch of start-up: the server's loop on a background thread, the window on this
// one until the user closes it, then graceful_shutdown, the server stopped and closed. Ends with
// exit status 0. A window that cannot be created throws std::runtime_error (a start-up failure).
int run_window(Server& server, std::string const& url);
} // namespace klipsor
