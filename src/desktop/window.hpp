// Window mode: the control page in the program's own desktop window, with the folder dialog and
// folder drops that the bridge (desktop_api.hpp) offers the page. Built from window_posix.cpp
// (Linux: the window shell in the module klipsor-window.so, loaded at run time) or
// window_none.cpp (the Windows build, which has no window shell).
#pragma once
#include <string>

namespace klipsor {
class Server;

// True when the window shell can open a window here: on Linux a display is named (DISPLAY or
// WAYLAND_DISPLAY), the module loads with its libraries, speaks our interface and opens it.
// Asked once at start-up; the answer becomes WINDOW_SHELL.
bool window_available();

// The window branch of start-up: the server's loop on a background thread, the window on this
// one until the user closes it, then graceful_shutdown, the server stopped and closed. Never
// returns: the process ends there with exit status 0. A window that cannot be created throws
// std::runtime_error (a start-up failure).
[[noreturn]] void run_window(Server& server, std::string const& url);
} // namespace klipsor
