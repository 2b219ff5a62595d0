#include "desktop/browser.hpp"
#include "os/paths.hpp"

#include <windows.h>
#include <shellapi.h>

namespace klipsor {
// ShellExecuteW's "open" verb hands the URL to the default browser, which opens it in a new
// window or tab as it prefers. Its result above 32 means the request was accepted.
bool open_default_browser(std::string const& url) {
    auto const r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return r > 32;
}
} // namespace klipsor
