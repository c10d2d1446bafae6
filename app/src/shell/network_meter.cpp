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
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::mutex mutex;
    std::condition_variable answered;
    bool ready = false;
    std::thread thread;

    ~Impl() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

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
    static gboolean quit(gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }

    void run() {
        thread_name::set_current("tolvar-meter");
        g_main_context_push_thread_default(context);
        GNetworkMonitor* monitor = g_network_monitor_get_default();
        const gulong changed = g_signal_connect(monitor, "network-changed", G_CALLBACK(on_changed), this);
        const gulong notified = g_signal_connect(monitor, "notify", G_CALLBACK(on_notify), this);
        read(monitor);
        {
            std::lock_guard lock(mutex);
            ready = true;
        }
        answered.notify_all();
        g_main_loop_run(loop);
        g_signal_handler_disconnect(monitor, changed);
        g_signal_handler_disconnect(monitor, notified);
        g_main_context_pop_thread_default(context);
    }
};

std::shared_ptr<GioNetworkMeter> GioNetworkMeter::start() {
    auto impl = std::make_shared<Impl>();
    try {
        impl->thread = std::thread([impl] { impl->run(); });
    } catch (const std::system_error&) {
        // No thread: the meter keeps its first answer, online and not metered.
        return std::shared_ptr<GioNetworkMeter>(new GioNetworkMeter(std::move(impl)));
    }
    {
        std::unique_lock lock(impl->mutex);
        impl->answered.wait_for(lock, first_answer_wait, [&] { return impl->ready; });
    }
    return std::shared_ptr<GioNetworkMeter>(new GioNetworkMeter(std::move(impl)));
}

GioNetworkMeter::GioNetworkMeter(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

GioNetworkMeter::~GioNetworkMeter() {
    if (!impl_->thread.joinable()) return;
    // Queued on the meter's context, so a loop not yet running still ends.
    g_main_context_invoke(impl_->context, &Impl::quit, impl_->loop);
    bool ready = false;
    {
        std::lock_guard lock(impl_->mutex);
        ready = impl_->ready;
    }
    // Still waiting on GIO's first answer: it ends by itself, holding its own share.
    if (ready) impl_->thread.join();
    else impl_->thread.detach();
}

bool GioNetworkMeter::is_metered() { return impl_->metered.load(); }

bool GioNetworkMeter::is_online() { return impl_->online.load(); }

}  // namespace tolvar::shell
