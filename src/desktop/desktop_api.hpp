// The bridge of window mode: DesktopApi, whose pick_folder the page's script calls, and the drop
// handler that hands a folder dropped on the window to the page. Portable: the window shell's own
// operations (evaluating a page script, the folder dialog, the drop hook) come in through
// SHELL_OPS, which window_posix.cpp fills in from the window module and tests replace.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace klipsor {
struct ShellWindow;   // the window shell's window; defined by the shell, opaque here

// The member that the window shell adds to each entry of a drop's "files" list: the entry's full
// file-system path (the page itself never sees full paths).
inline constexpr char const* DROP_PATH_MEMBER = "klipsorPath";

// What the folder dialog gave: the chosen paths (none on cancel), or a failure with its description.
struct FolderChoice {
    bool ok = true;
    std::string error;
    std::vector<std::string> paths;
};

using DropHandler = std::function<void(nlohmann::ordered_json const& event)>;

// The window shell's operations. All run on the shell's own thread. An empty one is not available.
struct ShellOps {
    std::function<void(ShellWindow*, std::string const& script)> evaluate_script;
    std::function<FolderChoice(ShellWindow*, std::string const& start_dir)> folder_dialog;  // blocks
    std::function<void(ShellWindow*, DropHandler)> add_drop_handler;
};
extern ShellOps SHELL_OPS;

class DesktopApi {
public:
    ShellWindow* window = nullptr;   // set once, after the window has been created

    // The folder dialog for the window, opening at `current` when that is an existing directory,
    // else at the home directory. The JSON text {"path": ...}: the first chosen path, normalised,
    // or "" on cancel, on a failure (logged) and when there is no window.
    std::string pick_folder(std::string const& current = "");
};

// The start-up callback of the event loop: on_drop becomes the handler of drops onto the page of
// `window`, and that page receives its calls.
void bind_native_events(ShellWindow* window);

// A drop: the first entry of event["dataTransfer"]["files"] whose path names an existing directory
// goes to the page as window.KlipsorUseFolder(<JSON string>) with one log line; with none, the
// page is told window.KlipsorDropError(). Any other shape of the event counts as no entries.
void on_drop(nlohmann::ordered_json const& event);

// The page call for a folder: "window.KlipsorUseFolder(" + the path as a JSON string + ")".
std::string use_folder_script(std::string const& path);
} // namespace klipsor
