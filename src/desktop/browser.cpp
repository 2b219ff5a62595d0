/*
 * Opens a URL as an app window by trying a fixed list of browser paths in order, and falls back to
 * the default browser when none of them starts. show_app_window does the work and gathers one line
 * per attempt, which open_app_window then writes to the log.
 */
#include "desktop/browser.hpp"

#include <filesystem>
#include <system_error>

#include "os/env.hpp"
#include "core/log.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"

namespace klipsor {
namespace {
// Candidates are Windows paths on every platform: the base and the parts joined with "\".
std::string windows_path(std::string const& base_variable, std::vector<char const*> const& parts) {
    std::string out = env_get(base_variable).value_or("");
    for (char const* part : parts) {
        // A base that already ends in a backslash gets no second one: "C:\" and "Microsoft" give
        // "C:\Microsoft".
        if (!out.empty() && out.back() != '\\') out += '\\';
        out += part;
    }
    return out;
}
} // namespace

std::vector<std::string> browser_candidates() {
    std::vector<char const*> const edge = {"Microsoft", "Edge", "Application", "msedge.exe"};
    std::vector<char const*> const chrome = {"Google", "Chrome", "Application", "chrome.exe"};
    std::vector<char const*> const brave = {"BraveSoftware", "Brave-Browser", "Application", "brave.exe"};
    // The order is the preference, as show_app_window stops at the first that starts: Edge, then
    // Chrome, then Brave.
    return {
        windows_path("ProgramFiles(x86)", edge), windows_path("ProgramFiles", edge),
        windows_path("LOCALAPPDATA", edge),      windows_path("ProgramFiles", chrome),
        windows_path("ProgramFiles(x86)", chrome), windows_path("LOCALAPPDATA", chrome),
        windows_path("ProgramFiles", brave),     windows_path("ProgramFiles(x86)", brave),
    };
}

std::vector<std::string> show_app_window(std::string const& url) {
    std::vector<std::string> done;
    for (std::string const& candidate : browser_candidates()) {
        // With the error code overload, a path that cannot be examined counts as absent instead of
        // throwing.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(to_native(candidate), ec)) continue;
        std::string error;
        // A browser that is present but fails to start leaves its line in the result, and the next
        // candidate is tried.
        if (spawn_detached({candidate, "--app=" + url, "--window-size=760,760"}, &error)) {
            done.push_back("Окно открыто через " + candidate);
            return done;
        }
        done.push_back("Не удалось открыть " + candidate + ": " + error);
    }
    open_default_browser(url);  // its outcome is not looked at
    done.push_back("Окно открыто в браузере по умолчанию");
    return done;
}

void open_app_window(std::string const& url) {
    for (std::string const& line : show_app_window(url)) logline(line);
}
} // namespace klipsor
