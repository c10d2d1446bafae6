#include "shell/window_state.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/main_queue.h"
#include "shell/runtime.h"
#include "shell/web_view.h"
#include "thread_name.h"

namespace tolvar::shell {
namespace {

constexpr auto quiet_time = std::chrono::milliseconds(500);
constexpr auto window_query_budget = std::chrono::seconds(2);

// The geometry channel: the window's listener sends, the watch thread
// receives. Messages carry no content, so a counter is the queue.
struct GeometryChannel {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t sent = 0;
    bool closed = false;
};
std::shared_ptr<GeometryChannel> channel;

// Last outer rectangle the listener saw, to tell a move from a repeat.
struct Seen {
    bool any = false;
    int x = 0, y = 0, width = 0, height = 0;
} seen;

GtkWidget* main_widget() {
    Window* w = runtime().windows.find("main");
    return w ? w->window : nullptr;
}

int window_scale(GtkWidget* widget) { return std::max(1, gtk_widget_get_scale_factor(widget)); }

struct Snapshot {
    bool readable = false;
    bool minimized = false;
    bool maximized = false;
    Geometry outer;
};

// On the main thread: the window's outer frame in physical pixels.
Snapshot snapshot(GtkWidget* widget) {
    Snapshot s;
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk || !gtk_widget_get_visible(widget)) return s;
    s.minimized = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    s.maximized = gtk_window_is_maximized(GTK_WINDOW(widget));
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    int scale = window_scale(widget);
    if (frame.width <= 0 || frame.height <= 0) return s;
    s.readable = true;
    s.outer = Geometry{static_cast<std::uint32_t>(frame.width * scale), static_cast<std::uint32_t>(frame.height * scale),
                       frame.x * scale, frame.y * scale, s.maximized};
    return s;
}

void save_snapshot(const Snapshot& s, Access access) {
    auto& store = runtime().geometry;
    if (!store || !s.readable || s.minimized) return;
    auto stored = store->read(access);
    Geometry g = s.outer;
    g.maximized = s.maximized;
    // Keep the pre-maximize rectangle.
    if (s.maximized && stored && *stored) {
        g = **stored;
        g.maximized = true;
    }
    // Putting the window back where the store says is no move: the record
    // stays as it is.
    if (stored && *stored && **stored == g) return;
    (void)store->write(g, access);
}

void debounced(std::shared_ptr<GeometryChannel> ch) {
    thread_name::set_current("tolvar-window-watch");
    auto save_waiting = [] {
        Snapshot s;
        bool read = run_on_main_within(
            [&s] {
                if (GtkWidget* w = main_widget()) s = snapshot(w);
            },
            window_query_budget);
        if (read) save_snapshot(s, Access::wait);
    };
    std::unique_lock lock(ch->mutex);
    std::uint64_t handled = ch->sent;
    for (;;) {
        ch->cv.wait(lock, [&] { return ch->closed || ch->sent != handled; });
        if (ch->sent == handled && ch->closed) return;
        handled = ch->sent;
        // Each further message restarts the quiet time.
        while (ch->cv.wait_for(lock, quiet_time, [&] { return ch->closed || ch->sent != handled; })) {
            if (ch->closed) {
                lock.unlock();
                save_waiting();
                return;
            }
            handled = ch->sent;
        }
        lock.unlock();
        save_waiting();
        lock.lock();
    }
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer) {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk || !channel) return FALSE;
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    bool changed = !seen.any || frame.x != seen.x || frame.y != seen.y || frame.width != seen.width || frame.height != seen.height;
    bool first = !seen.any;
    seen = {true, frame.x, frame.y, frame.width, frame.height};
    // The first report after showing is where the window was put, not a move.
    if (changed && !first) {
        std::lock_guard lock(channel->mutex);
        ++channel->sent;
        channel->cv.notify_all();
    }
    return FALSE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    save_snapshot(snapshot(widget), Access::if_free);
    if (tray_installed.load() && keep_in_menu_bar.load()) {
        gtk_widget_hide(widget);
        return TRUE;
    }
    return FALSE;
}

// Ctrl+Q quits as the tray's "Quit Tolvar" does, from any control of the
// page: the window sees the key before the web view does.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
    const auto held = event->state & gtk_accelerator_get_default_mod_mask();
    const guint key = gdk_keyval_to_lower(event->keyval);
    if (held != GDK_CONTROL_MASK || key != GDK_KEY_q) return FALSE;
    mark_clean_exit();
    request_exit(0);
    return TRUE;
}

void on_destroy(GtkWidget*, gpointer) {
    main_window_open.store(false);
    runtime().windows.remove("main");
    if (channel) {
        std::lock_guard lock(channel->mutex);
        channel->closed = true;
        channel->cv.notify_all();
    }
    request_exit(0);
}

void start_geometry_watch(GtkWidget* widget) {
    channel = std::make_shared<GeometryChannel>();
    try {
        std::thread(debounced, channel).detach();
    } catch (const std::system_error&) {
        channel.reset();
        return;
    }
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), nullptr);
}

}  // namespace

std::vector<Monitor> current_monitors() {
    std::vector<Monitor> list;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return list;
    auto describe = [](GdkMonitor* m) {
        GdkRectangle r;
        gdk_monitor_get_geometry(m, &r);
        int s = std::max(1, gdk_monitor_get_scale_factor(m));
        return Monitor{r.x * s, r.y * s, static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s),
                       static_cast<double>(s)};
    };
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        if (GdkMonitor* m = gdk_display_get_monitor(display, i)) list.push_back(describe(m));
    }
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    return primary_first(std::move(list), primary ? std::optional(describe(primary)) : std::nullopt);
}

GtkWidget* create_main_window() {
    const auto& def = runtime().context->main_window;
    // The page is asked for before the window exists: the web process it
    // starts takes longer than the window and its accessibility bridge, which
    // are made while it starts. The view is in the window long before its
    // first document can arrive (that needs the main loop).
    WebKitWebView* view = create_web_view("main", "");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), std::string(def.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), def.width, def.height);
    gtk_window_set_resizable(GTK_WINDOW(window), def.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), def.decorations);
    // Never smaller than its first size, unless the display itself is.
    auto monitors = current_monitors();
    GdkGeometry hints{};
    hints.min_width = def.width;
    hints.min_height = def.height;
    if (!monitors.empty()) {
        hints.min_width = std::min<int>(hints.min_width, static_cast<int>(monitors.front().width / monitors.front().scale));
        hints.min_height = std::min<int>(hints.min_height, static_cast<int>(monitors.front().height / monitors.front().scale));
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
    runtime().windows.add({"main", window, view});
    main_window_open.store(true);
    return window;
}

void restore_and_show() {
    GtkWidget* widget = main_widget();
    if (runtime().options.headless) {
        if (widget) gtk_widget_hide(widget);
        return;
    }
    if (!widget) return;
    auto monitors = current_monitors();
    std::optional<Geometry> stored;
    if (auto& store = runtime().geometry) {
        if (auto read = store->read(Access::wait); read) stored = *read;
    }
    auto rect = opening_rectangle(monitors, stored);
    if (rect) {
        int scale = window_scale(widget);
        // The frame allowance is unknown until the window is on screen (and
        // there is none without a window manager): set the rectangle as the
        // inner size then.
        int width = std::max(1, static_cast<int>(rect->width) / scale);
        int height = std::max(1, static_cast<int>(rect->height) / scale);
        gtk_window_resize(GTK_WINDOW(widget), width, height);
        gtk_window_move(GTK_WINDOW(widget), rect->x / scale, rect->y / scale);
        if (stored && stored->maximized) gtk_window_maximize(GTK_WINDOW(widget));
    }
    gtk_widget_show(widget);
    start_geometry_watch(widget);
}

void adopt_geometry_store(GeometryStore store) {
    post_to_main([store = std::move(store)]() mutable {
        auto& rt = runtime();
        if (rt.geometry) return;  // a restarted start-up hands the same store again
        rt.geometry = std::move(store);
        GtkWidget* widget = main_widget();
        if (rt.options.headless || !widget) return;
        auto read = rt.geometry->read(Access::wait);
        if (!read || !*read) return;
        // The window opened before the store could be read: move it to where
        // it was last time, once.
        auto rect = opening_rectangle(current_monitors(), *read);
        if (!rect) return;
        int scale = window_scale(widget);
        gtk_window_resize(GTK_WINDOW(widget), std::max(1, static_cast<int>(rect->width) / scale),
                          std::max(1, static_cast<int>(rect->height) / scale));
        gtk_window_move(GTK_WINDOW(widget), rect->x / scale, rect->y / scale);
        if ((*read)->maximized) gtk_window_maximize(GTK_WINDOW(widget));
    });
}

void save_window_geometry(Access access) {
    if (GtkWidget* w = main_widget()) save_snapshot(snapshot(w), access);
}

}  // namespace tolvar::shell
