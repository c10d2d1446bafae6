#include "shell/key_fence.h"

#include <memory>

namespace tolvar::shell::key_fence {

namespace {

struct Waiting {
    GtkWidget* view;
    bool marked;
    std::function<void(bool)> done;
};

void send_key(GtkWidget* view, GdkEventType type, bool marked) {
    GdkWindow* window = gtk_widget_get_window(view);
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.state = marked ? GDK_SHIFT_MASK : 0;
    if (GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view)))
        gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
    // Straight to the view: the window's shortcuts never see the fence.
    gtk_widget_event(view, event);
    gdk_event_free(event);
}

gboolean when_drained(gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    if (!gtk_widget_get_realized(waiting->view)) {
        waiting->done(false);
        return G_SOURCE_REMOVE;
    }
    send_key(waiting->view, GDK_KEY_PRESS, waiting->marked);
    send_key(waiting->view, GDK_KEY_RELEASE, waiting->marked);
    waiting->done(true);
    return G_SOURCE_REMOVE;
}

}  // namespace

void put(GtkWidget* view, bool marked, std::function<void(bool)> done) {
    if (!view || !gtk_widget_get_realized(view)) return done(false);
    // A round trip to the display server: every event it made before the
    // request (the keys typed before the press among them) is then held here.
    gdk_display_sync(gtk_widget_get_display(view));
    auto* waiting = new Waiting{GTK_WIDGET(g_object_ref(view)), marked, std::move(done)};
    // Just below the events' own priority: the main loop runs this only once
    // the display's source has no event left to hand out, so every key the
    // sync brought in reaches the view before the fence.
    g_idle_add_full(G_PRIORITY_DEFAULT + 1, when_drained, waiting, [](gpointer data) {
        auto* w = static_cast<Waiting*>(data);
        g_object_unref(w->view);
        delete w;
    });
}

}  // namespace tolvar::shell::key_fence
