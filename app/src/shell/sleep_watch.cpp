/*
 * Turns logind's sleep signal on the system bus into a plain callback. Starting a watch takes a
 * bus connection, stores it with the callback in a heap-held Impl and subscribes with that Impl's
 * address; each matching signal then reaches the callback through it. The watch must outlive the
 * subscription, so destruction unsubscribes first.
 */
#include "shell/sleep_watch.h"

#include <gio/gio.h>

#include <cstdio>

#include <fmt/core.h>

namespace tolvar::shell {

namespace {

constexpr const char* logind_name = "org.freedesktop.login1";
constexpr const char* logind_path = "/org/freedesktop/login1";
constexpr const char* manager_interface = "org.freedesktop.login1.Manager";

}  // namespace

struct SleepWatch::Impl {
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
    std::function<void()> on_resumed;

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                          gpointer data) {
        // g_variant_get needs a matching format, so a signal carrying anything but one boolean is
        // dropped before unpacking.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean going_to_sleep = FALSE;
        g_variant_get(parameters, "(b)", &going_to_sleep);
        // The signal comes twice per sleep: true before it, ignored here, and false after waking,
        // which runs the callback.
        if (!going_to_sleep) static_cast<Impl*>(data)->on_resumed();
    }
};

std::unique_ptr<SleepWatch> SleepWatch::start(std::function<void()> on_resumed) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        fmt::print(stderr, "tolvar: no system bus, so waking from sleep goes unnoticed: {}\n",
                   error ? error->message : "unknown error");
        if (error) g_error_free(error);
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->bus = bus;
    impl->on_resumed = std::move(on_resumed);
    // Only logind's own name may announce a wake.
    impl->subscription = g_dbus_connection_signal_subscribe(bus, logind_name, manager_interface, "PrepareForSleep",
                                                            logind_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                            &Impl::on_signal, impl.get(), nullptr);
    // Moving the unique_ptr leaves the Impl where it is, so the pointer given to the subscription
    // stays valid.
    return std::unique_ptr<SleepWatch>(new SleepWatch(std::move(impl)));
}

SleepWatch::SleepWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SleepWatch::~SleepWatch() {
    if (!impl_) return;
    // The subscription holds a raw Impl pointer, so it ends before impl_ is destroyed after this
    // body.
    g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->subscription);
    g_object_unref(impl_->bus);
}

}  // namespace tolvar::shell
