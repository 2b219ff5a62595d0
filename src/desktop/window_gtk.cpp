// The window module (klipsor-window.so): the desktop window shell over GTK 3 and WebKitGTK 4.1,
// behind the C interface of window_module.h. It links nothing of the program. The program's side
// of window mode is window_posix.cpp (loading the module, the host's callbacks, the shutdown);
// what the bridge answers and which drops count is desktop_api.cpp.
#include "desktop/window_module.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <clocale>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

struct KlipsorWindow {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    KlipsorWindowHost host{};
    std::string url;              // the page's address; the view shows nothing else
    bool drops_bound = false;     // the program's start-up callback has run
    bool drop_requested = false;  // our drag-drop asked for the data that arrives next
    bool closed = false;
};

namespace {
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

void evaluate_script(KlipsorWindow* w, char const* script) {
    if (!w || w->closed || !script) return;
    webkit_web_view_evaluate_javascript(w->view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// gtk_dialog_run runs a nested main loop, so the caller is blocked while the dialog is open and
// the window keeps drawing. Closing the main window destroys the dialog with it, which ends the
// run with GTK_RESPONSE_NONE; the extra reference keeps the pointer valid until then.
int folder_dialog(KlipsorWindow* w, char const* start_dir, KlipsorTextSink path, KlipsorTextSink error, void* sink) {
    if (!w || w->closed) return 1;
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
    GError* err = nullptr;
    if (gchar* native = g_filename_from_utf8(start_dir ? start_dir : "", -1, nullptr, nullptr, &err)) {
        gtk_file_chooser_set_current_folder(chooser, native);
        g_free(native);
    } else {
        g_clear_error(&err);   // the dialog then opens where GTK chooses
    }
    // All names are converted before any is reported, so a failure reports no path at all.
    std::vector<std::string> chosen;
    std::string failure;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        for (GSList* n = names; n && failure.empty(); n = n->next) {
            gchar* utf8 = g_filename_to_utf8(static_cast<gchar const*>(n->data), -1, nullptr, nullptr, &err);
            if (!utf8) {
                failure = err ? err->message : "имя папки не в UTF-8";
                g_clear_error(&err);
                break;
            }
            chosen.emplace_back(utf8);
            g_free(utf8);
        }
        g_slist_free_full(names, g_free);
    }
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    if (!failure.empty()) {
        error(sink, failure.c_str());
        return 0;
    }
    for (auto const& p : chosen) path(sink, p.c_str());
    return 1;
}

// --- The bridge channel ---------------------------------------------------------------------

struct PendingCall {
    KlipsorWindow* w;
    WebKitScriptMessageReply* reply;
    JSCValue* message;      // kept for its JavaScript context, in which the answer is made
    std::string current;
    bool answered = false;
};

void reply_with_answer(void* sink, char const* json) {
    auto* call = static_cast<PendingCall*>(sink);
    if (call->answered || call->w->closed) return;
    call->answered = true;
    JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(call->message), json);
    if (!value) {
        webkit_script_message_reply_return_error_message(call->reply, "ответ не в формате JSON");
        return;
    }
    webkit_script_message_reply_return_value(call->reply, value);
    g_object_unref(value);
}

// The dialog runs from an idle callback rather than inside the message signal, so its nested
// loop does not sit in the middle of WebKit's message dispatch.
gboolean answer_pick_folder(gpointer data) {
    auto* call = static_cast<PendingCall*>(data);
    KlipsorWindowHost const& host = call->w->host;
    host.pick_folder(host.context, call->current.c_str(), reply_with_answer, call);
    if (!call->answered && !call->w->closed) webkit_script_message_reply_return_error_message(call->reply, "нет ответа");
    webkit_script_message_reply_unref(call->reply);
    g_object_unref(call->message);
    delete call;
    return G_SOURCE_REMOVE;
}

// A string member of the message object, or "" when it is missing or no string.
std::string string_member(JSCValue* object, char const* name) {
    std::string out;
    if (!jsc_value_is_object(object)) return out;
    JSCValue* value = jsc_value_object_get_property(object, name);
    if (value && jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        if (text) out = text;
        g_free(text);
    }
    if (value) g_object_unref(value);
    return out;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<KlipsorWindow*>(data);
    if (string_member(message, "method") != "pick_folder") {
        webkit_script_message_reply_return_error_message(reply, "неизвестный метод");
        return TRUE;
    }
    auto* call = new PendingCall{w, webkit_script_message_reply_ref(reply), JSC_VALUE(g_object_ref(message)),
                                 string_member(message, "current")};
    g_idle_add(answer_pick_folder, call);
    return TRUE;
}

// --- Drops ----------------------------------------------------------------------------------
// WebKit hands a file dropped on the view to the page without its path and, unless the page
// stops it, navigates to the file. A drag from outside that carries a URI list is therefore
// taken before WebKit's own handlers (the drag signals run the class handler last, and a handler
// returning TRUE or stopping the emission keeps it from running): the shell accepts it as a copy,
// asks for the URI list on the drop, and hands the paths to the program. Drags that start inside
// the window stay the page's, and so do all drags before the program's start-up callback has run.

bool is_external_uri_drag(KlipsorWindow* w, GdkDragContext* ctx) {
    if (!w->drops_bound || gtk_drag_get_source_widget(ctx)) return false;
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
    return false;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    if (!is_external_uri_drag(static_cast<KlipsorWindow*>(data), ctx)) return FALSE;
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer data) {
    if (is_external_uri_drag(static_cast<KlipsorWindow*>(data), ctx)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    auto* w = static_cast<KlipsorWindow*>(data);
    if (!is_external_uri_drag(w, ctx)) return FALSE;
    w->drop_requested = true;
    gtk_drag_get_data(widget, ctx, uri_list_atom(), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
    auto* w = static_cast<KlipsorWindow*>(data);
    if (!w->drop_requested) return;   // data WebKit asked for itself
    w->drop_requested = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> names;
    std::vector<bool> has_path;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** u = uris; *u; ++u) {
            // Only local files have a path; an item without one still takes its place in the list.
            bool found = false;
            if (gchar* name = g_filename_from_uri(*u, nullptr, nullptr)) {
                if (gchar* utf8 = g_filename_to_utf8(name, -1, nullptr, nullptr, nullptr)) {
                    names.emplace_back(utf8);
                    found = true;
                    g_free(utf8);
                }
                g_free(name);
            }
            if (!found) names.emplace_back();
            has_path.push_back(found);
        }
        g_strfreev(uris);
    }
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    std::vector<char const*> paths;
    for (size_t i = 0; i < names.size(); ++i) paths.push_back(has_path[i] ? names[i].c_str() : nullptr);
    w->host.dropped(w->host.context, paths.data(), paths.size());
}

// --- The window -----------------------------------------------------------------------------

// The view shows the control page and nothing else: a link or a dropped file that would lead
// elsewhere is refused, and no second window opens, so the bridge only ever serves our page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<KlipsorWindow*>(data);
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

// The page puts the job's share in its title; the window carries it too, so the taskbar shows it.
// An empty title (while a page loads) keeps the window's own.
void on_title_changed(GObject* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<KlipsorWindow*>(data);
    char const* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
    if (w->window && title && *title) gtk_window_set_title(GTK_WINDOW(w->window), title);
}

void on_destroy(GtkWidget*, gpointer data) {
    static_cast<KlipsorWindow*>(data)->closed = true;
    gtk_main_quit();
}

gboolean start_up_callback(gpointer data) {
    auto* w = static_cast<KlipsorWindow*>(data);
    w->host.started(w->host.context, w);
    w->drops_bound = true;
    return G_SOURCE_REMOVE;
}

KlipsorWindow* create_window(KlipsorWindowLayout const* layout, KlipsorWindowHost const* host, KlipsorTextSink error,
                             void* sink) {
    // A window that cannot be made ends the program's start-up, so what was made is left as it is.
    auto const fail = [&](char const* why) -> KlipsorWindow* {
        error(sink, why);
        return nullptr;
    };
    auto* w = new KlipsorWindow;   // lives until the process ends
    w->host = *host;
    w->url = layout->url;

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
        return fail("не удалось зарегистрировать мост страницы");

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                           "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    if (!w->view) return fail("не удалось создать веб-представление");

    GdkRGBA background;
    if (!gdk_rgba_parse(&background, layout->background)) return fail("цвет фона окна не разобран");
    webkit_web_view_set_background_color(w->view, &background);
    webkit_web_view_set_zoom_level(w->view, 1.0);
    g_signal_connect(w->view, "notify::zoom-level", G_CALLBACK(on_zoom_changed), nullptr);
    g_signal_connect(w->view, "notify::title", G_CALLBACK(on_title_changed), w);
    g_signal_connect(w->view, "scroll-event", G_CALLBACK(on_scroll), nullptr);
    g_signal_connect(w->view, "key-press-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!w->window) return fail("не удалось создать окно");
    gtk_window_set_title(GTK_WINDOW(w->window), layout->title);
    gtk_window_set_default_size(GTK_WINDOW(w->window), layout->width, layout->height);
    GdkGeometry hints{};
    hints.min_width = layout->min_width;
    hints.min_height = layout->min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, (std::string("window { background-color: ") + layout->background + "; }").c_str(),
                                    -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);

    webkit_web_view_load_uri(w->view, w->url.c_str());
    return w;
}

KlipsorWindow* create_window_guarded(KlipsorWindowLayout const* layout, KlipsorWindowHost const* host,
                                     KlipsorTextSink error, void* sink) {
    try {
        return create_window(layout, host, error, sink);
    } catch (std::exception const& e) {
        error(sink, e.what());
        return nullptr;
    }
}

int open_display() {
    // GTK takes the user's locale for its texts (the folder dialog) and for the window title
    // that older window managers read, which needs the locale's character set. Numbers stay
    // in the "C" form that the program writes and parses everywhere.
    // Without a display the program goes on in browser mode in the locale it started with.
    char const* const current = std::setlocale(LC_ALL, nullptr);
    std::string const before = current ? current : "C";
    gtk_disable_setlocale();
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
    if (gtk_init_check(nullptr, nullptr)) return 1;
    std::setlocale(LC_ALL, before.c_str());
    return 0;
}

// Every callback of the loop keeps its failures to itself, so the loop ends only by the window's
// close.
void run(KlipsorWindow* w) {
    gtk_widget_show_all(w->window);
    g_idle_add(start_up_callback, w);
    gtk_main();
}

KlipsorWindowModule const TABLE = {
    KLIPSOR_WINDOW_INTERFACE_VERSION, sizeof(KlipsorWindowModule),
    open_display, create_window_guarded, run, evaluate_script, folder_dialog,
};
} // namespace

extern "C" __attribute__((visibility("default"))) KlipsorWindowModule const* klipsor_window_module(uint32_t program_version) {
    return program_version == KLIPSOR_WINDOW_INTERFACE_VERSION ? &TABLE : nullptr;
}
