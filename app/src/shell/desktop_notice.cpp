/*
 * Sends a notice as a D-Bus Notify call and reports the outcome through the caller's callback.
 * Without a session bus the callback runs before send returns; otherwise it runs from the main
 * loop when the reply or an error arrives.
 */
#include "shell/desktop_notice.h"

#include <gio/gio.h>

#include <memory>

namespace tolvar::shell::desktop_notice {

namespace {

// Carries the callback through GLib's untyped data pointer.
struct Pending {
    std::function<void(Shown)> done;
};

void replied(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the allocation made in send, so both ways out free it.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        std::string why = error ? error->message : "the notification service did not answer";
        if (error) g_error_free(error);
        pending->done({false, why});
        return;
    }
    g_variant_unref(reply);
    pending->done({true, {}});
}

}  // namespace

void send(const Notice& notice, std::function<void(Shown)> done) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string why = error ? error->message : "no session bus";
        if (error) g_error_free(error);
        done({false, why});
        return;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("tolvar"));
    // The 0 replaces no earlier notice and the -1 leaves the display time to the service. Building
    // the tuple uses up both builders, so neither is cleared here.
    GVariant* args = g_variant_new("(susssasa{sv}i)", "Tolvar", 0u, notice.icon.c_str(), notice.title.c_str(),
                                   notice.body.c_str(), &actions, &hints, -1);
    // After 5000 ms without an answer the call fails, and replied passes on the error text.
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, replied, new Pending{std::move(done)});
    // Drops only this function's reference; the pending call holds its own.
    g_object_unref(bus);
}

}  // namespace tolvar::shell::desktop_notice
