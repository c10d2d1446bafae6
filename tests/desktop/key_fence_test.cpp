// The key fence on a real window of the test's own X server: keys another
// client types into the window, still unread when the fence is asked for,
// all reach the window before the fence key does, and a window not shown
// puts none.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <optional>
#include <vector>

#include "shell/key_fence.h"
#include "support/prerequisite.h"

namespace tolvar::shell {
namespace {

using namespace std::chrono_literals;

// Runs the main loop until done() or the limit.
template <class F>
bool spin_until(F done, std::chrono::seconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        g_main_context_iteration(nullptr, FALSE);
    }
    return true;
}

TEST(KeyFence, EveryKeyTypedBeforeTheFenceReachesTheWindowFirst) {
    TOLVAR_NEEDS(gtk_init_check(nullptr, nullptr), "needs a display (run under xvfb-run)");
    TOLVAR_NEEDS(GDK_IS_X11_DISPLAY(gdk_display_get_default()), "needs an X display");
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(other, &event_base, &error_base, &major, &minor));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
    std::vector<guint> seen;
    std::vector<bool> shifted;
    struct Seen {
        std::vector<guint>* keys;
        std::vector<bool>* shifted;
    } note{&seen, &shifted};
    g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer data) -> gboolean {
                         auto* n = static_cast<Seen*>(data);
                         n->keys->push_back(e->keyval);
                         n->shifted->push_back((e->state & GDK_SHIFT_MASK) != 0);
                         return FALSE;
                     }),
                     &note);
    bool mapped = false, focused = false;
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         *static_cast<bool*>(data) = true;
                         return FALSE;
                     }),
                     &mapped);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         *static_cast<bool*>(data) = true;
                         return FALSE;
                     }),
                     &focused);
    gtk_widget_show_all(window);
    ASSERT_TRUE(spin_until([&] { return mapped; })) << "the window is not shown";
    const ::Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
    // No window manager here: the test gives the window the keyboard itself.
    XSetInputFocus(other, xid, RevertToParent, CurrentTime);
    XSync(other, False);
    ASSERT_TRUE(spin_until([&] { return focused; })) << "the window does not get the keyboard";
    const KeyCode a = XKeysymToKeycode(other, XK_a);
    ASSERT_NE(a, 0);
    // One key typed and read, so the window is known to receive them.
    XTestFakeKeyEvent(other, a, True, CurrentTime);
    XTestFakeKeyEvent(other, a, False, CurrentTime);
    XSync(other, False);
    ASSERT_TRUE(spin_until([&] { return !seen.empty(); })) << "the window gets no keys from the X server";
    seen.clear();

    // Typed and handled by the X server, but not yet read by this client.
    constexpr int typed = 30;
    for (int i = 0; i < typed; ++i) {
        XTestFakeKeyEvent(other, a, True, CurrentTime);
        XTestFakeKeyEvent(other, a, False, CurrentTime);
    }
    XSync(other, False);
    std::optional<bool> put;
    key_fence::put(window, false, [&](bool ok) { put = ok; });
    ASSERT_TRUE(spin_until([&] { return put.has_value(); }));
    EXPECT_TRUE(*put);
    ASSERT_TRUE(spin_until([&] { return !seen.empty() && seen.back() == key_fence::keyval; }));
    std::vector<guint> want(typed, GDK_KEY_a);
    want.push_back(key_fence::keyval);
    EXPECT_EQ(seen, want);
    EXPECT_FALSE(shifted.back()) << "an unmarked fence carries no Shift";

    // A marked fence is the same key with Shift, so the page tells it from
    // the fence before it.
    seen.clear();
    shifted.clear();
    put.reset();
    key_fence::put(window, true, [&](bool ok) { put = ok; });
    ASSERT_TRUE(spin_until([&] { return put.has_value() && !seen.empty(); }));
    EXPECT_TRUE(*put);
    EXPECT_EQ(seen, std::vector<guint>{key_fence::keyval});
    EXPECT_EQ(shifted, std::vector<bool>{true});

    // A window that is gone puts no fence.
    gtk_widget_destroy(window);
    put.reset();
    GtkWidget* unshown = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    key_fence::put(unshown, false, [&](bool ok) { put = ok; });
    ASSERT_TRUE(put.has_value());
    EXPECT_FALSE(*put);
    gtk_widget_destroy(unshown);
    XCloseDisplay(other);
}

}  // namespace
}  // namespace tolvar::shell
