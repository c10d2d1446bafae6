/*
 * Puts an icon with a four-entry menu in the desktop panel and acts on the entry chosen. install
 * builds the menu, draws the icon, makes the indicator and watches the session bus for the panel's
 * watcher; a timer then replaces an indicator that a present watcher has not taken. A detached
 * thread counts the waiting questions and posts a new label to the main thread when the count
 * changes. A chosen entry travels by its id to on_menu_event, which quits, or shows the main
 * window and for some entries runs a script in its page.
 */
#include "tray/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "chat_app/chat_app.h"
#include "network/service.h"
#include "shell/main_queue.h"
#include "shell/runtime.h"
#include "shell/window_state.h"
#include "startup/orchestration.h"
#include "thread_name.h"

namespace tolvar::tray {

namespace fs = std::filesystem;
using shell::Monitor;
using shell::Rect;

namespace {

constexpr std::chrono::seconds refresh_every{2};
// The order has to match the indexes in menu_entries. Index 2 is also used by number in install
// and start_refresh, so moving an entry means changing all of these together.
constexpr std::string_view ids[] = {"open", "new-chat", "pending", "quit"};

// Main thread only, for the life of the process.
AppIndicator* indicator = nullptr;
GtkWidget* menu = nullptr;  // ours, so an item made anew takes the same one
GtkWidget* pending_item = nullptr;
// Kept after install because an indicator made anew needs the same path. It is empty when no icon
// could be written.
std::string icon;
bool watcher_present = false;
// Source id of the waiting timer, or 0 when none is waiting.
guint remake_timer = 0;

// The indicator library makes its link to the panel's watcher when it sees
// the watcher's name, over a session-bus connection it asks for at the same
// time; on a loaded machine the name can come first, and that item then
// never registers while the watcher stays. An item that a present watcher
// has not taken within this grace is made anew.
constexpr guint remake_after_ms = 5000;

// Values outside the 32-bit range stop at its ends: 3000000000 becomes 2147483647.
std::int32_t saturate(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

void run_in_main(std::string_view script) {
    shell::Window* main = shell::runtime().windows.find("main");
    if (!main || !main->view) return;
    // Nothing waits for the script: with no callback, its result and its errors are dropped. The
    // length -1 means the text ends at its null byte.
    webkit_web_view_evaluate_javascript(main->view, std::string(script).c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

// Each menu item owns one of these, freed together with its signal handler. The host is only
// borrowed and has to outlive the menu.
struct MenuChoice {
    ipc::Host* app;
    std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto* choice = static_cast<MenuChoice*>(data);
    on_menu_event(*choice->app, choice->id);
}

// Copies the library's connection state into the shell's flag, which remake and
// on_watcher_appeared read to tell whether the item was taken.
void on_connection_changed(AppIndicator*, gboolean connected, gpointer) {
    shell::tray_installed.store(connected);
}

AppIndicator* make_indicator() {
    AppIndicator* made = app_indicator_new("tolvar", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!made) return nullptr;
    // Connected before the item gets its menu and turns active, so a connection made during those
    // steps is still noticed.
    g_signal_connect(made, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed), nullptr);
    app_indicator_set_menu(made, GTK_MENU(menu));
    app_indicator_set_status(made, APP_INDICATOR_STATUS_ACTIVE);
    return made;
}

void arm_remake();

gboolean remake(gpointer) {
    // Each return below removes this source. The id is cleared first, or arm_remake would take the
    // timer for still waiting and not start another.
    remake_timer = 0;
    // With the item taken or the watcher gone there is nothing to mend. on_watcher_appeared starts
    // the timer again if a watcher comes back.
    if (shell::tray_installed.load() || !watcher_present) return G_SOURCE_REMOVE;
    // The old item goes first, and at once: both are exported at the path of
    // the one id, and the library's own calls still in flight keep the old
    // one (and its path) past our last reference. A new item made while the
    // old one holds the path is never exported, so it never registers
    // either, one made each grace for good.
    if (indicator) {
        // The old item's going says nothing about the new one.
        g_signal_handlers_disconnect_by_func(indicator, reinterpret_cast<gpointer>(on_connection_changed), nullptr);
        g_object_run_dispose(G_OBJECT(indicator));
        g_object_unref(indicator);
    }
    indicator = make_indicator();
    // The new item may fail to register too, so the check repeats each 5 seconds until one is
    // taken or the watcher leaves. If none could be made, the next turn finds a null indicator and
    // tries again.
    arm_remake();
    return G_SOURCE_REMOVE;
}

void arm_remake() {
    // One timer at most: a further call while it waits neither adds a second nor puts the first
    // off.
    if (remake_timer == 0) remake_timer = g_timeout_add(remake_after_ms, remake, nullptr);
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {
    watcher_present = true;
    if (!shell::tray_installed.load()) arm_remake();
}

// A waiting timer is left to run, since remake sees the cleared flag and stops by itself.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) { watcher_present = false; }

// The icon drawn here rather than shipped: a filled disc on transparency.
// The StatusNotifier item names its icon by path, so it is written to the
// session's runtime folder (gone at log-out), never the cache; without
// one the item has no icon.
std::optional<std::string> icon_file() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::nullopt;
    const fs::path dir(runtime);
    if (!fs::is_directory(dir)) return std::nullopt;
    const fs::path file = dir / "tolvar-tray-icon.png";
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
    if (!pixbuf) return std::nullopt;
    // A row may be padded beyond its 32 * 4 = 128 bytes, so rows are found by the stride and not
    // by the width.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            guchar* p = pixels + y * stride + x * 4;
            const int dx = x - 16, dy = y - 16;
            // The disc has radius 13 around (16, 16). In the middle row x = 29 gives 169 and is
            // inside, while x = 30 gives 196 and is outside.
            const bool inside = dx * dx + dy * dy <= 13 * 13;
            p[0] = 0x3b, p[1] = 0x6e, p[2] = 0xd8, p[3] = inside ? 0xff : 0x00;
        }
    }
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    if (!saved) return std::nullopt;
    return file.string();
}

std::size_t waiting_questions(ipc::Host& app) {
    auto services = app.states().get<chat_app::ChatApp>();
    if (!services || !services->network) return 0;
    return services->network->broker()->waiting_requests().size();
}

// The thread loops for the life of the process and holds the host by reference, so the host must
// not be destroyed before the process ends.
void start_refresh(ipc::Host& app) {
    try {
        std::thread([&app] {
            thread_name::set_current("tolvar-tray");
            // Starts at 0 because install made the label for a count of 0, so nothing is posted
            // until a question waits.
            std::size_t last = 0;
            for (;;) {
                std::this_thread::sleep_for(refresh_every);
                if (!app.states().get<chat_app::ChatApp>()) continue;
                const std::size_t count = waiting_questions(app);
                if (count == last) continue;
                std::string text = menu_entries(count)[2].first;
                // GTK widgets belong to the main thread, so just the finished text is handed over
                // and the label is set there.
                shell::post_to_main([text = std::move(text)] {
                    if (pending_item) gtk_menu_item_set_label(GTK_MENU_ITEM(pending_item), text.c_str());
                });
                last = count;
            }
        }).detach();
    } catch (const std::system_error& e) {
        // The tray still works without the thread, but its label stays without a count.
        fmt::print(stderr, "tray count could not start: {}\n", e.what());
    }
}

}  // namespace

std::vector<std::pair<std::string, std::size_t>> menu_entries(std::size_t count) {
    return {{"Open Tolvar", 0},
            {"New chat", 1},
            {count == 0 ? std::string("Pending approvals") : fmt::format("Pending approvals ({})", count), 2},
            {"Quit Tolvar", 3}};
}

// An index past the end gives an empty id, for which on_menu_event does nothing.
std::string_view entry_id(std::size_t index) { return index < std::size(ids) ? ids[index] : std::string_view(); }

// The monitor holding the rectangle's centre decides. On a 1920 by 1080 monitor at (0, 0), an 800
// by 600 rectangle at (1500, 100) has its centre at x = 1900 and its right edge at 2300, so it
// moves to x = 1120 and keeps y = 100.
Rect fit_on_screen(Rect rect, const std::vector<Monitor>& monitors) {
    if (monitors.empty()) return rect;
    // The sums are done in 64 bits, because a position near the end of the 32-bit range plus a
    // width would overflow.
    const std::int64_t cx = std::int64_t(rect.x) + rect.width / 2;
    const std::int64_t cy = std::int64_t(rect.y) + rect.height / 2;
    for (const auto& m : monitors) {
        const std::int64_t right = std::int64_t(m.x) + m.width;
        const std::int64_t bottom = std::int64_t(m.y) + m.height;
        // The right and bottom edges do not belong to a monitor, so a centre on a shared edge
        // counts for the neighbour alone.
        if (cx < m.x || cx >= right || cy < m.y || cy >= bottom) continue;
        Rect out;
        out.width = std::min(rect.width, m.width);
        out.height = std::min(rect.height, m.height);
        if (rect.x < m.x) out.x = m.x;
        else if (std::int64_t(rect.x) + rect.width > right) out.x = saturate(right - rect.width);
        else out.x = rect.x;
        if (rect.y < m.y) out.y = m.y;
        else if (std::int64_t(rect.y) + rect.height > bottom) out.y = saturate(bottom - rect.height);
        else out.y = rect.y;
        return out;
    }
    // No monitor holds the centre, as after a screen was unplugged, so the rectangle is centred on
    // the first. 800 by 600 on 1920 by 1080 at (0, 0) lands at (560, 240).
    const Monitor& m = monitors.front();
    Rect out;
    out.width = std::min(rect.width, m.width);
    out.height = std::min(rect.height, m.height);
    out.x = saturate(std::int64_t(m.x) + (rect.width < m.width ? (m.width - out.width) / 2 : 0));
    out.y = saturate(std::int64_t(m.y) + (rect.height < m.height ? (m.height - out.height) / 2 : 0));
    return out;
}

void show_main() {
    shell::Window* main = shell::runtime().windows.find("main");
    if (!main || !main->window) return;
    GtkWindow* window = GTK_WINDOW(main->window);
    // Null until the widget is realized; there is no frame to measure then, and the window is just
    // shown.
    GdkWindow* gdk = gtk_widget_get_window(main->window);
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    const bool left_alone = state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED);
    if (gdk && !left_alone) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        const int scale = std::max(1, gdk_window_get_scale_factor(gdk));
        // GDK measures in logical units. They are multiplied by the scale for the comparison and
        // divided by it again before the calls to GTK.
        const Rect current{frame.x * scale, frame.y * scale, static_cast<std::uint32_t>(frame.width * scale),
                           static_cast<std::uint32_t>(frame.height * scale)};
        const Rect fitted = fit_on_screen(current, shell::current_monitors());
        if (fitted != current) {
            int inner_w = 0, inner_h = 0;
            gtk_window_get_size(window, &inner_w, &inner_h);
            // The frame includes the window manager's borders, but gtk_window_resize sets the
            // inner size. With a frame of 1000, an inner width of 980 and scale 2, the extra is
            // 40, so a fitted width of 1920 leaves 1880 and 940 is passed on.
            const std::uint32_t extra_w = std::max(0, frame.width - inner_w) * scale;
            const std::uint32_t extra_h = std::max(0, frame.height - inner_h) * scale;
            // The comparison comes before the subtraction because these are unsigned and would
            // wrap round to a huge size.
            const std::uint32_t w = std::max<std::uint32_t>(fitted.width > extra_w ? fitted.width - extra_w : 0, 1);
            const std::uint32_t h = std::max<std::uint32_t>(fitted.height > extra_h ? fitted.height - extra_h : 0, 1);
            gtk_window_resize(window, static_cast<int>(w) / scale, static_cast<int>(h) / scale);
            gtk_window_move(window, fitted.x / scale, fitted.y / scale);
        }
    }
    gtk_widget_show(main->window);
    gtk_window_deiconify(window);
    gtk_window_present(window);
}

void on_menu_event(ipc::Host& app, std::string_view id) {
    if (id == "open") {
        show_main();
    } else if (id == "new-chat") {
        show_main();
        run_in_main("window.dispatchEvent(new CustomEvent('tolvar:shell-action', { detail: 'new-chat' }))");
    } else if (id == "pending") {
        show_main();
        run_in_main("location.hash = '#/network'");
    } else if (id == "quit") {
        // The mark is made before the exit is requested, so it does not depend on anything that
        // runs during shutdown.
        startup::mark_clean_exit(app);
        shell::request_exit(0);
    }
}

std::expected<void, std::string> install(ipc::Host& app) {
    // A second call finds the indicator in place and succeeds without building anything.
    if (indicator) return {};
    menu = gtk_menu_new();
    if (!menu) return std::unexpected(std::string("the menu could not be made"));
    // A new menu has a floating reference. Taking it over here keeps the menu alive when remake
    // disposes of the indicator that showed it.
    g_object_ref_sink(menu);
    for (const auto& [text, index] : menu_entries(0)) {
        GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
        auto* choice = new MenuChoice{&app, std::string(entry_id(index))};
        g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), choice,
                              [](gpointer data, GClosure*) { delete static_cast<MenuChoice*>(data); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        gtk_widget_show(item);
        if (index == 2) pending_item = item;
    }
    icon = icon_file().value_or("");
    indicator = make_indicator();
    if (!indicator) return std::unexpected(std::string("the tray item could not be made"));
    // The bus also reports a watcher that is already running, so the order in which panel and app
    // start does not matter.
    g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                     on_watcher_appeared, on_watcher_vanished, nullptr, nullptr);
    start_refresh(app);
    return {};
}

}  // namespace tolvar::tray
