/* The interface between the Linux program and its window module, klipsor-window.so beside it: a
 * shared library that holds the desktop window shell (GTK 3 with WebKitGTK) and is the only part
 * that links those libraries. The program loads it at run time, only when a display is there, and
 * finds everything through the one entry point below, which hands out a table of functions.
 *
 * Plain C types only: the two sides share no C++ object, allocator or exception. Texts are UTF-8
 * and belong to the side that passes them; a text handed to a KlipsorTextSink is valid only during
 * that call. Every function of the table and of the host is called on the thread that runs the
 * module's event loop (the program's main thread), and none of them may throw. */
#ifndef KLIPSOR_WINDOW_MODULE_H
#define KLIPSOR_WINDOW_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever a table or host member changes its meaning; appending one keeps it. */
#define KLIPSOR_WINDOW_INTERFACE_VERSION 1u
/* The module's file name, looked for in the program's own directory. */
#define KLIPSOR_WINDOW_MODULE_FILE "klipsor-window.so"
/* The name of the exported entry point (of type KlipsorWindowEntry). */
#define KLIPSOR_WINDOW_ENTRY_NAME "klipsor_window_module"

typedef struct KlipsorWindow KlipsorWindow; /* a window of the module; opaque to the program */

typedef void (*KlipsorTextSink)(void* sink, char const* text);

/* What the program offers a window. `context` is handed back to every call. */
typedef struct KlipsorWindowHost {
    void* context;
    /* Once, from the event loop, right after it has started. */
    void (*started)(void* context, KlipsorWindow* window);
    /* The page's bridge call pick_folder(current). Its answer, a JSON text, goes to `answer`
     * exactly once before the call returns. May run the folder dialog (a nested loop). */
    void (*pick_folder)(void* context, char const* current, KlipsorTextSink answer, void* sink);
    /* Items dragged from outside and dropped onto the page, in the drag's order: the full path of
     * each, or NULL for an item that has no local path. */
    void (*dropped)(void* context, char const* const* paths, size_t count);
} KlipsorWindowHost;

/* The window's fixed parameters; the module copies what it keeps. */
typedef struct KlipsorWindowLayout {
    char const* title;
    char const* url;          /* the control page; the view navigates nowhere else */
    int width, height;
    int min_width, min_height;
    char const* background;   /* a CSS colour such as "#1b1b1c" */
} KlipsorWindowLayout;

typedef struct KlipsorWindowModule {
    uint32_t version;         /* KLIPSOR_WINDOW_INTERFACE_VERSION of the module's build */
    uint32_t size;            /* sizeof(KlipsorWindowModule) of the module's build */
    /* Opens the display, once, before any other call: 1 when a window can be shown, else 0.
     * Sets the process locale for the shell's texts, and leaves it as it was when it answers 0. */
    int (*open_display)(void);
    /* A new window showing layout->url, with a private (ephemeral) web context, no text selection
     * outside input fields and no zooming. NULL on failure, with the reason given to `error`.
     * The module keeps a copy of *host; its context must outlive the window. */
    KlipsorWindow* (*create_window)(KlipsorWindowLayout const* layout, KlipsorWindowHost const* host,
                                    KlipsorTextSink error, void* sink);
    /* Shows the window and runs the event loop until the window has been closed. */
    void (*run)(KlipsorWindow* window);
    /* Has the page evaluate a script; its result is not looked at. Nothing once closed. */
    void (*evaluate_script)(KlipsorWindow* window, char const* script);
    /* The folder dialog for the window, opening at `start_dir`; blocks while it is open. Each
     * chosen folder goes to `path` (none on cancel). Returns 0 after giving the reason to `error`
     * when a chosen name cannot be reported, else 1. */
    int (*folder_dialog)(KlipsorWindow* window, char const* start_dir, KlipsorTextSink path,
                         KlipsorTextSink error, void* sink);
} KlipsorWindowModule;

/* The entry point: the module's table when it speaks `program_version`, else NULL. */
typedef KlipsorWindowModule const* (*KlipsorWindowEntry)(uint32_t program_version);

#ifdef __cplusplus
}
#endif
#endif
