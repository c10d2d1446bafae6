#include "shell/network_meter.h"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "thread_name.h"

namespace tolvar::shell {

namespace {

// GIO's monitors that hear from NetworkManager, directly or through the
// portal; the kernel-routes and fixed ones know nothing of metering.
bool tells_metering(GNetworkMonitor* monitor) {
    for (const char* name : {"GNetworkMonitorNM", "GNetworkMonitorPortal"}) {
        const GType type = g_type_from_name(name);
        if (type && g_type_is_a(G_OBJECT_TYPE(monitor), type)) return true;
    }
    return false;
}

// At start GIO asks NetworkManager once; a bus that answers slowly must not
// hold up the app's start for long.
constexpr auto first_answer_wait = std::chrono::seconds(2);

}  // namespace

struct GioNetworkMeter::Impl {
    std::atomic<bool> metered{false};
    std::atomic<bool> online{true};
    std::mutex mutex;
    std::condition_variable answered;
    bool ready = false;

    // Runs where the monitor emits: on this meter's thread, or on the
    // thread that made GIO's monitor first.
    void read(GNetworkMonitor* monitor) {
        if (!tells_metering(monitor)) return;
        metered.store(g_network_monitor_get_network_metered(monitor));
        online.store(g_network_monitor_get_network_available(monitor));
    }
    static void on_changed(GNetworkMonitor* monitor, gboolean, gpointer self) { static_cast<Impl*>(self)->read(monitor); }
    static void on_notify(GObject* monitor, GParamSpec*, gpointer self) {
        static_cast<Impl*>(self)->read(G_NETWORK_MONITOR(monitor));
    }

    void run() {
        thread_name::set_current("tolvar-meter");
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        // GIO's monitor shares the process's system bus connection, whose
        // closing would by default end the process from this thread's loop:
        // a restarted system bus costs the meter its news, not the app.
        // The reference is kept, as the connection must stay the same one.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr))
            g_dbus_connection_set_exit_on_close(bus, FALSE);
        GNetworkMonitor* monitor = g_network_monitor_get_default();
        g_signal_connect(monitor, "network-changed", G_CALLBACK(on_changed), this);
        g_signal_connect(monitor, "notify", G_CALLBACK(on_notify), this);
        read(monitor);
        {
            std::lock_guard lock(mutex);
            ready = true;
        }
        answered.notify_all();
        g_main_loop_run(g_main_loop_new(context, FALSE));
    }
};

std::shared_ptr<GioNetworkMeter> GioNetworkMeter::shared() {
    static const auto* const meter = new std::shared_ptr<GioNetworkMeter>(new GioNetworkMeter());
    return *meter;
}

GioNetworkMeter::GioNetworkMeter() : impl_(new Impl) {
    try {
        std::thread([impl = impl_] { impl->run(); }).detach();
    } catch (const std::system_error&) {
        // No thread: the meter keeps its first answer, online and not metered.
        return;
    }
    std::unique_lock lock(impl_->mutex);
    impl_->answered.wait_for(lock, first_answer_wait, [&] { return impl_->ready; });
}

bool GioNetworkMeter::is_metered() { return impl_->metered.load(); }

bool GioNetworkMeter::is_online() { return impl_->online.load(); }

}  // namespace tolvar::shell
