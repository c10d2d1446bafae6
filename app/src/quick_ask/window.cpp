/*
 * Builds the quick-ask window on its first show and afterwards finds it again in the runtime's
 * window list by its label. Showing, hiding and handing over to main each post their work to the
 * main queue, where that list and the GTK widgets are used. Closing hides the window, so its page
 * stays loaded for the next show; destroying it removes the list entry, and the next show builds a
 * new one. The handover runs a script in main's page that changes its hash, then hides quick ask.
 */
#include "quick_ask/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/core.h>

#include "ipc/webkit_bridge.h"
#include "shell/focus.h"
#include "shell/main_queue.h"
#include "shell/runtime.h"
#include "shell/web_view.h"

namespace tolvar::quick_ask {

namespace {

// Closing it from the window manager hides it, as the page's close does.
gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
    gtk_widget_hide(window);
    // TRUE stops GTK's default handling, which would destroy the window and its page.
    return TRUE;
}

// Without this the list would keep a pointer to a dead widget, and the next show would present it
// instead of building anew.
void on_destroy(GtkWidget*, gpointer) { shell::runtime().windows.remove(std::string(window_label)); }

// Makes the window and lists it, but leaves it hidden; main thread only. The answer is the list's
// own entry, looked up after the add.
shell::Window* build(ipc::Host& app) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), std::string(window_title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), window_width, window_height);
    GdkGeometry hints{};
    hints.min_width = min_width;
    hints.min_height = min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    WebKitWebView* view = shell::create_web_view(std::string(window_label), "quick-ask");
    // Put on in the same main-loop turn that makes the view, so the page finds the bridge at its
    // first call.
    ipc::install_webkit_bridge(app, view, std::string(window_label));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Showing a toplevel does not show its children, so the view is made visible here.
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
    shell::runtime().windows.add({std::string(window_label), window, view});
    return shell::runtime().windows.find(std::string(window_label));
}

// True for 1 to 80 bytes of the allowed ASCII characters: "a-1_B" passes; "a'b", "a/b" and an
// accented letter do not.
bool plain_thread_id(std::string_view id) {
    if (id.empty() || id.size() > 80) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

#ifdef TOLVAR_TEST_HOOKS
// For bench/quick_ask_open.py: the page's first frame after a show, as
// "tolvar-quick-ask: frame EPOCH_MS" (a fresh page: its end of DOMContentLoaded).
void on_frame(GObject* view, GAsyncResult* result, gpointer) {
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (!value) return;
    if (jsc_value_is_number(value)) shell::timing_mark("tolvar-quick-ask", "frame", jsc_value_to_double(value));
    g_object_unref(value);
}

void mark_next_frame(WebKitWebView* view) {
    constexpr const char* next_frame =
        "return await new Promise(r => requestAnimationFrame(() => r(performance.timeOrigin + performance.now())));";
    webkit_web_view_call_async_javascript_function(view, next_frame, -1, nullptr, nullptr, nullptr, nullptr, on_frame,
                                                   nullptr);
}

// Waits for the end of the load, since earlier load events come before the page's timing entry is
// complete. It then disconnects itself, so a reload adds no second mark.
void on_first_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_load), nullptr);
    constexpr const char* loaded =
        "performance.timeOrigin + performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd";
    webkit_web_view_evaluate_javascript(view, loaded, -1, nullptr, nullptr, nullptr, on_frame, nullptr);
}
#endif

// Looks the window up at the moment of hiding; when it was never built there is nothing to do.
void hide_now() {
    shell::Window* quick = shell::runtime().windows.find(std::string(window_label));
    if (quick && quick->window) gtk_widget_hide(quick->window);
}

}  // namespace

// An id "ab-1" gives '#/chat/ab-1'; no id, or one such as "a'b", gives the plain '#/chat'.
std::string chat_route_script(const std::optional<std::string>& thread_id) {
    // Only ids of letters, digits, "-" and "_" reach the script: nothing a
    // page could send can end the quoted text.
    if (thread_id && plain_thread_id(*thread_id)) return fmt::format("window.location.hash = '#/chat/{}';", *thread_id);
    return "window.location.hash = '#/chat';";
}

void show_window(ipc::Host& app) {
    // The queued work keeps only this address, so the host must outlive it.
    ipc::Host* host = &app;
    shell::post_to_main([host] {
        shell::Window* quick = shell::runtime().windows.find(std::string(window_label));
        // Noted before the build, which makes quick non-null.
        [[maybe_unused]] const bool fresh = !quick;
        if (!quick) quick = build(*host);
        if (!quick || !quick->window) {
            fmt::print(stderr, "quick ask window: the window could not be made\n");
            std::fflush(stderr);
            return;
        }
        // A minimised window is restored first; present then raises it and asks for the focus.
        gtk_window_deiconify(GTK_WINDOW(quick->window));
        gtk_widget_show(quick->window);
        gtk_window_present(GTK_WINDOW(quick->window));
#ifdef TOLVAR_TEST_HOOKS
        if (shell::startup_timing() && quick->view) {
            if (fresh)
                g_signal_connect(quick->view, "load-changed", G_CALLBACK(on_first_load), nullptr);
            else
                mark_next_frame(quick->view);
        }
#endif
    });
}

void hide_window() { shell::post_to_main(hide_now); }

void open_main(const std::optional<std::string>& thread_id) {
    // The script is made on the caller's thread and moved into the work, so thread_id need not
    // outlive this call.
    shell::post_to_main([script = chat_route_script(thread_id)] {
        if (shell::Window* main = shell::runtime().windows.find("main"); main && main->window) {
            shell::bring_main_forward();
            if (main->view)
                webkit_web_view_evaluate_javascript(main->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr);
        }
        // Runs even when main was not found.
        hide_now();
    });
}

}  // namespace tolvar::quick_ask
