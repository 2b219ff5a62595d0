// Window mode on Linux: the window shell lives in klipsor-window.so beside the program
// (window_module.h), loaded only when a display is there to use, so that browser mode starts
// without GTK or WebKitGTK installed and without their cost. This file is the program's side: it
// loads and checks the module, fills SHELL_OPS from its table and runs window mode over it.
#include "desktop/window.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "os/env.hpp"
#include "core/job_state.hpp"
#include "os/paths.hpp"
#include "core/settings.hpp"
#include "desktop/desktop_api.hpp"
#include "desktop/window_module.h"
#include "server/http.hpp"

namespace klipsor {
// The program's handle of the module's window, with the drop handler the bridge registered.
struct ShellWindow {
    KlipsorWindow* native = nullptr;
    DropHandler on_drop;
};

namespace {
constexpr KlipsorWindowLayout WINDOW_LAYOUT = {"Клипсор", nullptr, 760, 780, 680, 620, "#1b1b1c"};

KlipsorWindowModule const* MODULE = nullptr;   // set once by window_available, when usable

bool has_value(char const* name) {
    auto const v = env_get(name);
    return v && !v->empty();
}

bool table_complete(KlipsorWindowModule const* t) {
    return t && t->version == KLIPSOR_WINDOW_INTERFACE_VERSION && t->size >= sizeof(KlipsorWindowModule) &&
           t->open_display && t->create_window && t->run && t->evaluate_script && t->folder_dialog;
}

// The module's table, or null when it is missing, does not load (a file that is no library, a
// library that its own dependencies fail), lacks the entry point or speaks another version.
// A handle once opened stays open: the libraries it pulled in may have started threads or
// registered handlers, and unloading them is not safe.
KlipsorWindowModule const* load_module(std::string const& path) {
    void* const handle = dlopen(to_native(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    auto const entry = reinterpret_cast<KlipsorWindowEntry>(dlsym(handle, KLIPSOR_WINDOW_ENTRY_NAME));
    if (!entry) return nullptr;
    KlipsorWindowModule const* const table = entry(KLIPSOR_WINDOW_INTERFACE_VERSION);
    return table_complete(table) ? table : nullptr;
}

void append_text(void* sink, char const* text) { static_cast<std::string*>(sink)->append(text ? text : ""); }

void add_path(void* sink, char const* text) { static_cast<FolderChoice*>(sink)->paths.emplace_back(text ? text : ""); }

void set_error(void* sink, char const* text) {
    auto* choice = static_cast<FolderChoice*>(sink);
    choice->ok = false;
    choice->error = text ? text : "";
}

// --- What the module's window calls back (never throwing into the module) --------------------

struct Host {
    DesktopApi* api = nullptr;
    ShellWindow* window = nullptr;
};

void host_started(void* context, KlipsorWindow*) {
    try {
        bind_native_events(static_cast<Host*>(context)->window);
    } catch (...) {
        // No drop handler then; the window and its bridge still work.
    }
}

void host_pick_folder(void* context, char const* current, KlipsorTextSink answer, void* sink) {
    std::string json = "{\"path\": \"\"}";
    try {
        json = static_cast<Host*>(context)->api->pick_folder(current ? current : "");
    } catch (...) {
        // pick_folder logs its own failures; what is left here is memory, answered as a cancel.
    }
    answer(sink, json.c_str());
}

// The module's drop becomes the event the drop handler reads: one entry per item, with its full
// path under DROP_PATH_MEMBER when it has one.
void host_dropped(void* context, char const* const* paths, size_t count) {
    try {
        ShellWindow* const w = static_cast<Host*>(context)->window;
        if (!w->on_drop) return;
        auto files = nlohmann::ordered_json::array();
        for (size_t i = 0; i < count; ++i) {
            auto entry = nlohmann::ordered_json::object();
            if (paths[i]) entry[DROP_PATH_MEMBER] = std::string(paths[i]);
            files.push_back(std::move(entry));
        }
        w->on_drop(nlohmann::ordered_json{{"dataTransfer", {{"files", std::move(files)}}}});
    } catch (...) {
        // A drop that fails this way (memory) is lost.
    }
}

// --- The shell operations of the bridge, over the module's table -----------------------------

void install_shell_ops() {
    SHELL_OPS.evaluate_script = [](ShellWindow* w, std::string const& script) {
        if (w) MODULE->evaluate_script(w->native, script.c_str());
    };
    SHELL_OPS.folder_dialog = [](ShellWindow* w, std::string const& start_dir) {
        FolderChoice choice;
        if (!w) return choice;
        if (!MODULE->folder_dialog(w->native, start_dir.c_str(), add_path, set_error, &choice)) choice.ok = false;
        return choice;
    };
    SHELL_OPS.add_drop_handler = [](ShellWindow* w, DropHandler handler) {
        if (w) w->on_drop = std::move(handler);
    };
}
} // namespace

bool window_available() {
    static bool const available = [] {
        // Without a display there is nothing to open a window on: the module is not even loaded.
        if (!has_value("DISPLAY") && !has_value("WAYLAND_DISPLAY")) return false;
        KlipsorWindowModule const* const table = load_module(join_path(SOURCE_DIR, KLIPSOR_WINDOW_MODULE_FILE));
        if (!table || !table->open_display()) return false;
        MODULE = table;
        return true;
    }();
    return available;
}

void run_window(Server& server, std::string const& url) {
    if (!MODULE) throw std::runtime_error("окно недоступно");
    std::thread([&server] {
        try {
            server.serve_forever();
        } catch (...) {
            // The page then gets no answers; the window stays until it is closed.
        }
    }).detach();
    install_shell_ops();
    DesktopApi api;
    auto* const window = new ShellWindow;   // lives until the process ends
    // run_window never returns, so these locals live as long as the window does.
    Host host_state{&api, window};
    KlipsorWindowHost const host = {&host_state, host_started, host_pick_folder, host_dropped};
    KlipsorWindowLayout layout = WINDOW_LAYOUT;
    layout.url = url.c_str();
    std::string error;
    window->native = MODULE->create_window(&layout, &host, append_text, &error);
    if (!window->native) throw std::runtime_error("окно не создано: " + error);
    api.window = window;
    MODULE->run(window->native);

    graceful_shutdown();
    server.shutdown();
    server.server_close();
    // Request threads and a cancelled batch worker may still be running. Returning through exit()
    // would destroy the globals they use while they use them, so the process ends here, with
    // nothing left to flush: the log is closed after every line.
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(0);
}
} // namespace klipsor
