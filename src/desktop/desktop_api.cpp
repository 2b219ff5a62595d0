#include "desktop/desktop_api.hpp"

#include <exception>
#include <filesystem>

#include "os/env.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"

namespace klipsor {
ShellOps SHELL_OPS;

namespace {
// The window whose page receives the drop calls. Written by bind_native_events and read by
// on_drop, both on the window shell's thread only.
ShellWindow* DROP_WINDOW = nullptr;

bool is_directory(std::string const& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(to_native(path), ec);
}

std::string path_answer(std::string const& path) { return JsonObject().add("path", path).str(); }

void evaluate(std::string const& script) {
    if (SHELL_OPS.evaluate_script) SHELL_OPS.evaluate_script(DROP_WINDOW, script);
}

// The member of a mapping, or null when the value is no mapping or lacks it.
nlohmann::ordered_json const& member(nlohmann::ordered_json const& value, char const* name) {
    static nlohmann::ordered_json const none;
    if (!value.is_object()) return none;
    auto const it = value.find(name);
    return it == value.end() ? none : *it;
}
} // namespace

std::string use_folder_script(std::string const& path) {
    return "window.KlipsorUseFolder(" + json_string(path, JsonText::utf8) + ")";
}

std::string DesktopApi::pick_folder(std::string const& current) {
    if (!window || !WINDOW_SHELL || !SHELL_OPS.folder_dialog) return path_answer("");
    try {
        std::string const start = is_directory(current) ? current : home_dir();
        FolderChoice const choice = SHELL_OPS.folder_dialog(window, start);
        if (!choice.ok) {
            logline("Нативный выбор папки не открылся: " + choice.error);
            return path_answer("");
        }
        if (choice.paths.empty()) return path_answer("");
        return path_answer(normalise_path(choice.paths.front()));
    } catch (std::exception const& e) {
        logline(std::string("Нативный выбор папки не открылся: ") + e.what());
        return path_answer("");
    }
}

void bind_native_events(ShellWindow* window) {
    DROP_WINDOW = window;
    if (SHELL_OPS.add_drop_handler) SHELL_OPS.add_drop_handler(window, on_drop);
}

void on_drop(nlohmann::ordered_json const& event) {
    try {
        auto const& files = member(member(event, "dataTransfer"), "files");
        if (files.is_array()) {
            for (auto const& entry : files) {
                auto const& path = member(entry, DROP_PATH_MEMBER);
                if (!path.is_string() || !is_directory(path.get<std::string>())) continue;
                std::string const folder = normalise_path(path.get<std::string>());
                logline("Папка получена перетаскиванием: " + folder);
                evaluate(use_folder_script(folder));
                return;
            }
        }
        evaluate("window.KlipsorDropError()");
    } catch (std::exception const&) {
        // The shell calls this from its event loop, which must not see an exception; a drop
        // that fails this way (memory) is simply lost.
    }
}
} // namespace klipsor
