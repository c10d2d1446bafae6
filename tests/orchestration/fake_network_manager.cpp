/*
 * Runs a small D-Bus service on a thread of its own, with its own GLib context and loop. The
 * constructor starts that thread and waits until run() has either taken the name or failed, so
 * ready() and error() have their final values once it returns. After that the loop answers
 * property reads from the stored values, while the setters, called on the test's thread, store a
 * value and then send the signals. The destructor stops the loop and joins the thread, which
 * closes the connection itself.
 */
#include "fake_network_manager.h"

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tolvar::testing {

namespace {

constexpr const char* nm_name = "org.freedesktop.NetworkManager";
constexpr const char* nm_path = "/org/freedesktop/NetworkManager";

// GDBus answers property reads, GetAll included, from this description, so a property has to be
// declared here as well as handled in get_property.
constexpr const char* nm_xml = R"(<node>
  <interface name="org.freedesktop.NetworkManager">
    <property name="State" type="u" access="read"/>
    <property name="Connectivity" type="u" access="read"/>
    <property name="Metered" type="u" access="read"/>
    <signal name="PropertiesChanged"><arg name="properties" type="a{sv}"/></signal>
  </interface>
</node>)";

}  // namespace

struct FakeNetworkManager::Impl {
    // Atomic because the test's thread writes these two while the bus thread reads them;
    // `connectivity` keeps its first value and needs no such care.
    std::atomic<std::uint32_t> state;
    std::atomic<std::uint32_t> metered;
    std::uint32_t connectivity = nm_connectivity_full;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint object = 0;
    std::mutex mutex;
    std::condition_variable started;
    bool done_starting = false;
    bool owned = false;
    std::string error;
    std::thread thread;

    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                  GError**, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const std::string_view property(name);
        if (property == "State") return g_variant_new_uint32(self->state.load());
        if (property == "Metered") return g_variant_new_uint32(self->metered.load());
        // Whatever is not State or Metered gets the connectivity, which is enough while the
        // description declares three properties. Another one needs its own branch above.
        return g_variant_new_uint32(self->connectivity);
    }

    static gboolean quit(gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }

    void finish_start(bool ok, std::string why) {
        // The outcome is written under the same lock as the flag, so the waiting constructor sees
        // both together.
        std::lock_guard lock(mutex);
        owned = ok;
        error = std::move(why);
        done_starting = true;
        started.notify_all();
    }

    // Method calls (GetAll) are served on this thread's context.
    void run(const std::string& address) {
        // Has to come before the object is registered: GDBus delivers calls on the context that is
        // the thread's default at that moment. It also makes this thread the context's owner, so a
        // quit from the destructor is queued for the loop instead of running in the caller.
        g_main_context_push_thread_default(context);
        GError* err = nullptr;
        bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        node = g_dbus_node_info_new_for_xml(nm_xml, nullptr);
        static const GDBusInterfaceVTable vtable{nullptr, &Impl::get_property, nullptr, {}};
        // Registered before the name is asked for, so a client that sees the name appear finds the
        // object there. Its calls wait until the loop runs.
        if (bus) object = g_dbus_connection_register_object(bus, nm_path, node->interfaces[0], &vtable, this, nullptr, &err);
        GVariant* reply = nullptr;
        if (bus && object)
            reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "RequestName", g_variant_new("(su)", nm_name, 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        guint32 answer = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &answer);
            g_variant_unref(reply);
        }
        // The bus answers 1 when the name is now ours. An error from any step above goes first; a
        // different answer without an error means another owner.
        std::string why = err ? err->message : answer == 1 ? "" : "the name is owned already";
        if (err) g_error_free(err);
        finish_start(answer == 1, std::move(why));
        // The loop runs even after a failed start, so the destructor can end the thread in the
        // same way in both cases.
        g_main_loop_run(loop);
        if (object) g_dbus_connection_unregister_object(bus, object);
        if (bus) {
            // Signals still waiting are sent before the connection closes.
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context);
    }

    // The standard signal refreshes a proxy's cache; GIO's monitor looks
    // again when the manager's own follows.
    void announce(const char* name, std::uint32_t value) {
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", name, g_variant_new_uint32(value));
        GVariant* dict = g_variant_builder_end(&changed);
        // A new variant has a floating reference that the first message would take and later drop.
        // Owning one here keeps `dict` alive for the second signal.
        g_variant_ref_sink(dict);
        g_dbus_connection_emit_signal(bus, nullptr, nm_path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                      g_variant_new("(s@a{sv}@as)", nm_name, dict, g_variant_new_strv(nullptr, 0)),
                                      nullptr);
        g_dbus_connection_emit_signal(bus, nullptr, nm_path, nm_name, "PropertiesChanged", g_variant_new("(@a{sv})", dict),
                                      nullptr);
        g_variant_unref(dict);
        // Returns once the signals have been written out, so a setter leaves none of them queued.
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
};

FakeNetworkManager::FakeNetworkManager(const std::string& address, std::uint32_t metered, std::uint32_t state)
    : impl_(std::make_unique<Impl>()) {
    // Stored before the thread starts, so the first read already gives the wanted values.
    impl_->metered = metered;
    impl_->state = state;
    impl_->thread = std::thread([this, address] { impl_->run(address); });
    std::unique_lock lock(impl_->mutex);
    impl_->started.wait(lock, [&] { return impl_->done_starting; });
}

FakeNetworkManager::~FakeNetworkManager() {
    g_main_context_invoke(impl_->context, &Impl::quit, impl_->loop);
    // The context and loop can be let go only after the join, as run() uses both to its end.
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

bool FakeNetworkManager::ready() const { return impl_->owned; }

const std::string& FakeNetworkManager::error() const { return impl_->error; }

void FakeNetworkManager::set_metered(std::uint32_t metered) {
    // The value is stored before the signal, so a client that reads again on hearing it gets the
    // new one.
    impl_->metered = metered;
    impl_->announce("Metered", metered);
}

void FakeNetworkManager::set_state(std::uint32_t state) {
    impl_->state = state;
    impl_->announce("State", state);
}

}  // namespace tolvar::testing
