#include "desktop/window.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "core/job_state.hpp"
#include "desktop/desktop_api.hpp"
#include "server/http.hpp"

namespace klipsor {
struct ShellWindow {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    DesktopApi* api = nullptr;
    std::string url;          // the page's address; the view shows nothing else
    DropHandler on_drop;      // empty until bind_native_events has run
    bool drop_requested = false;  // our drag-drop asked for the data that arrives next
    bool closed = false;
};

namespace {
constexpr char const* TITLE = "Клипсор";
constexpr int WIDTH = 760, HEIGHT = 780, MIN_WIDTH = 680, MIN_HEIGHT = 620;
constexpr char const* BACKGROUND = "#1b1b1c";
constexpr char const* BRIDGE_CHANNEL = "klipsor";

// Defined before any page script runs, so the page finds the bridge as soon as it starts.
// postMessage on a channel registered "with reply" returns a Promise of the handler's answer.
constexpr char const* BRIDGE_SCRIPT = R"JS((function () {
  var channel = window.webkit.messageHandlers.klipsor;
  window.KlipsorBridge = Object.freeze({
    pick_folder: function (current) {
      return channel.postMessage({method: "pick_folder", current: current == null ? "" : String(current)});
    }
  });
})();)JS";

// No text selection, except where the user types. User-level rules lose to the page's own
// unless marked important.
constexpr char const* NO_SELECTION_CSS =
    "* { -webkit-user-select: none !important; user-select: none !important; }\n"
    "input, textarea, [contenteditable] { -webkit-user-select: text !important; user-select: text !important; }\n";

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// --- The shell operations of the bridge -------------------------------------------------------

void evaluate_script(ShellWindow* w, std::string const& script) {
    if (!w || w->closed) return;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// gtk_dialog_run runs a nested main loop, so the caller is blocked while the dialog is open and
// the window keeps drawing. Closing the main window destroys the dialog with it, which ends the
// run with GTK_RESPONSE_NONE; the extra reference keeps the pointer valid until then.
FolderChoice folder_dialog(ShellWindow* w, std::string const& start_dir) {
    FolderChoice choice;
    if (!w || w->closed) return choice;
    GtkWidget* dialog = gtk_file_chooser_dialog_new("Выберите папку", GTK_WINDOW(w->window),
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                    "Отмена", GTK_RESPONSE_CANCEL,
                                                    "Выбрать", GTK_RESPONSE_ACCEPT, nullptr);
    g_object_ref_sink(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    GError* error = nullptr;
    if (gchar* native = g_filename_from_utf8(start_dir.c_str(), -1, nullptr, nullptr, &error)) {
        gtk_file_chooser_set_current_folder(chooser, native);
        g_free(native);
    } else {
        g_clear_error(&error);   // the dialog then opens where GTK chooses
    }
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        for (GSList* n = names; n; n = n->next) {
            gchar* utf8 = g_filename_to_utf8(static_cast<gchar const*>(n->data), -1, nullptr, nullptr, &error);
            if (!utf8) {
                choice.ok = false;
                choice.error = error ? error->message : "имя папки не в UTF-8";
                g_clear_error(&error);
                choice.paths.clear();
                break;
            }
            choice.paths.emplace_back(utf8);
            g_free(utf8);
        }
        g_slist_free_full(names, g_free);
    }
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    return choice;
}

void add_drop_handler(ShellWindow* w, DropHandler handler) {
    if (w) w->on_drop = std::move(handler);
}

// --- The bridge channel ---------------------------------------------------------------------

struct PendingCall {
    ShellWindow* w;
    WebKitScriptMessageReply* reply;
    JSCValue* message;      // kept for its JavaScript context, in which the answer is made
    std::string current;
};

// The dialog runs from an idle callback rather than inside the message signal, so its nested
// loop does not sit in the middle of WebKit's message dispatch.
gboolean answer_pick_folder(gpointer data) {
    auto* call = static_cast<PendingCall*>(data);
    std::string const answer = call->w->api->pick_folder(call->current);
    if (!call->w->closed) {
        JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(call->message), answer.c_str());
        webkit_script_message_reply_return_value(call->reply, value);
        g_object_unref(value);
    }
    webkit_script_message_reply_unref(call->reply);
    g_object_unref(call->message);
    delete call;
    return G_SOURCE_REMOVE;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    std::string method, current;
    if (gchar* json = jsc_value_to_json(message, 0)) {
        auto const parsed = nlohmann::ordered_json::parse(json, nullptr, false);
        g_free(json);
        if (parsed.is_object()) {
            if (auto it = parsed.find("method"); it != parsed.end() && it->is_string()) method = it->get<std::string>();
            if (auto it = parsed.find("current"); it != parsed.end() && it->is_string()) current = it->get<std::string>();
        }
    }
    if (method != "pick_folder") {
        webkit_script_message_reply_return_error_message(reply, "неизвестный метод");
        return TRUE;
    }
    auto* call = new PendingCall{w, webkit_script_message_reply_ref(reply), JSC_VALUE(g_object_ref(message)), current};
    g_idle_add(answer_pick_folder, call);
    return TRUE;
}

// --- Drops ----------------------------------------------------------------------------------
// WebKit hands a file dropped on the view to the page without its path and, unless the page
// stops it, navigates to the file. A drag from outside that carries a URI list is therefore
// taken before WebKit's own handlers (the drag signals run the class handler last, and a handler
// returning TRUE or stopping the emission keeps it from running): the shell accepts it as a copy,
// asks for the URI list on the drop, and hands the paths to the drop handler. Drags that start
// inside the window stay the page's.

bool is_external_uri_drag(ShellWindow* w, GdkDragContext* ctx) {
    if (!w->on_drop || gtk_drag_get_source_widget(ctx)) return false;
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
    return false;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    if (!is_external_uri_drag(static_cast<ShellWindow*>(data), ctx)) return FALSE;
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer data) {
    if (is_external_uri_drag(static_cast<ShellWindow*>(data), ctx)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    if (!is_external_uri_drag(w, ctx)) return FALSE;
    w->drop_requested = true;
    gtk_drag_get_data(widget, ctx, uri_list_atom(), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    if (!w->drop_requested) return;   // data WebKit asked for itself
    w->drop_requested = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    auto files = nlohmann::ordered_json::array();
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** u = uris; *u; ++u) {
            auto entry = nlohmann::ordered_json::object();
            // Only local files have a path; an entry without one is skipped by the handler.
            if (gchar* name = g_filename_from_uri(*u, nullptr, nullptr)) {
                if (gchar* utf8 = g_filename_to_utf8(name, -1, nullptr, nullptr, nullptr)) {
                    entry[DROP_PATH_MEMBER] = std::string(utf8);
                    g_free(utf8);
                }
                g_free(name);
            }
            files.push_back(std::move(entry));
        }
        g_strfreev(uris);
    }
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    nlohmann::ordered_json event = {{"dataTransfer", {{"files", std::move(files)}}}};
    w->on_drop(event);
}

// --- The window -----------------------------------------------------------------------------

// The view shows the control page and nothing else: a link or a dropped file that would lead
// elsewhere is refused, and no second window opens, so the bridge only ever serves our page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && std::string_view(uri).starts_with(w->url)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// No zooming: Ctrl with the wheel and Ctrl with + - 0 are swallowed before the view sees them,
// and a zoom level set by any other route is put back.
gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) { return (event->state & GDK_CONTROL_MASK) != 0; }

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
    if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
    switch (event->keyval) {
    case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_minus: case GDK_KEY_0:
    case GDK_KEY_KP_Add: case GDK_KEY_KP_Subtract: case GDK_KEY_KP_0:
        return TRUE;
    default:
        return FALSE;
    }
}

void on_zoom_changed(GObject* view, GParamSpec*, gpointer) {
    if (webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)) != 1.0) webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), 1.0);
}

void on_destroy(GtkWidget*, gpointer data) {
    static_cast<ShellWindow*>(data)->closed = true;
    gtk_main_quit();
}

gboolean start_up_callback(gpointer data) {
    bind_native_events(static_cast<ShellWindow*>(data));
    return G_SOURCE_REMOVE;
}

ShellWindow* create_window(DesktopApi& api, std::string const& url) {
    auto* w = new ShellWindow;   // lives until the process ends
    w->api = &api;
    w->url = url;

    // Private mode: an ephemeral context keeps cookies, storage and caches in memory only.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    // WebKit's bubblewrap sandbox cannot set up its namespaces for root (a container or a CI
    // machine), and the web process would not start; only then does the page run without it.
    if (geteuid() == 0) webkit_web_context_set_sandbox_enabled(context, FALSE);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* bridge = webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    WebKitUserStyleSheet* css = webkit_user_style_sheet_new(NO_SELECTION_CSS, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, css);
    webkit_user_style_sheet_unref(css);
    g_signal_connect(content, "script-message-with-reply-received::klipsor", G_CALLBACK(on_bridge_message), w);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_CHANNEL, nullptr))
        throw std::runtime_error("не удалось зарегистрировать мост страницы");

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                           "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    if (!w->view) throw std::runtime_error("не удалось создать веб-представление");

    GdkRGBA background;
    gdk_rgba_parse(&background, BACKGROUND);
    webkit_web_view_set_background_color(w->view, &background);
    webkit_web_view_set_zoom_level(w->view, 1.0);
    g_signal_connect(w->view, "notify::zoom-level", G_CALLBACK(on_zoom_changed), nullptr);
    g_signal_connect(w->view, "scroll-event", G_CALLBACK(on_scroll), nullptr);
    g_signal_connect(w->view, "key-press-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!w->window) throw std::runtime_error("не удалось создать окно");
    gtk_window_set_title(GTK_WINDOW(w->window), TITLE);
    gtk_window_set_default_size(GTK_WINDOW(w->window), WIDTH, HEIGHT);
    GdkGeometry hints{};
    hints.min_width = MIN_WIDTH;
    hints.min_height = MIN_HEIGHT;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, (std::string("window { background-color: ") + BACKGROUND + "; }").c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);

    SHELL_OPS.evaluate_script = evaluate_script;
    SHELL_OPS.folder_dialog = folder_dialog;
    SHELL_OPS.add_drop_handler = add_drop_handler;
    webkit_web_view_load_uri(w->view, url.c_str());
    return w;
}
} // namespace

bool window_available() {
    static bool const available = [] {
        // GTK takes the user's locale for its texts (the folder dialog) and for the window title
        // that older window managers read, which needs the locale's character set. Numbers stay
        // in the "C" form that the program writes and parses everywhere.
        // Without a display the program goes on in browser mode in the locale it started with.
        std::string const before = std::setlocale(LC_ALL, nullptr);
        gtk_disable_setlocale();
        std::setlocale(LC_ALL, "");
        std::setlocale(LC_NUMERIC, "C");
        if (gtk_init_check(nullptr, nullptr)) return true;
        std::setlocale(LC_ALL, before.c_str());
        return false;
    }();
    return available;
}

int run_window(Server& server, std::string const& url) {
    std::thread([&server] {
        try {
            server.serve_forever();
        } catch (...) {
            // The page then gets no answers; the window stays until it is closed.
        }
    }).detach();
    DesktopApi api;
    ShellWindow* const window = create_window(api, url);
    api.window = window;
    gtk_widget_show_all(window->window);
    g_idle_add(start_up_callback, window);
    // Every callback of the loop catches what it could throw, so the loop ends only by the
    // window's close.
    gtk_main();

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
