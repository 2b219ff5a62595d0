// Browser mode: the page opens in an installed browser's app window, or else in the default browser.
#pragma once
#include <string>
#include <vector>

namespace klipsor {
// The eight Edge, Chrome and Brave candidates, built afresh from the environment on each call.
std::vector<std::string> browser_candidates();
// Starts the first candidate that exists as a regular file with "--app=URL", else asks the
// platform's default browser. Logs what it did.
void open_app_window(std::string const& url);
// The same without the log: returns the lines open_app_window logs, in order.
std::vector<std::string> show_app_window(std::string const& url);
// The platform's request to show a URL in the default browser (browser_posix.cpp / _win32.cpp).
bool open_default_browser(std::string const& url);
} // namespace klipsor
