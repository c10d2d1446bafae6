#include "download_keepalive/keepalive.h"

#include <gio/gio.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "keep_awake/holders.h"
#include "shell/window_state.h"

namespace tolvar::download_keepalive {

namespace {

using Kind = KeepAliveUpdate::Kind;

// Used when KeepAliveState is not managed (a program without the shell).
KeepAliveState& fallback_state() {
    static KeepAliveState state;
    return state;
}

KeepAliveUpdate step(ipc::Host& app, const std::function<KeepAliveUpdate(Coordinator&, Clock::time_point)>& op) {
    auto managed = app.states().get<KeepAliveState>();
    KeepAliveState& state = managed ? *managed : fallback_state();
    std::lock_guard lock(state.mutex);
    auto update = op(state.coordinator, Clock::now());
    // Under the lock, so a show and the clear after it reach the mask in order.
    if (update.kind == Kind::show) keep_awake::hold(keep_awake::indication_holder);
    if (update.kind == Kind::clear) keep_awake::release(keep_awake::indication_holder);
    return update;
}

void run(ipc::Host& app, const std::function<KeepAliveUpdate(Coordinator&, Clock::time_point)>& op) {
    auto update = step(app, op);
    if (update.kind != Kind::nothing) apply(update);
}

}  // namespace

void start(ipc::Host& app, std::string_view id, std::string_view display_name) {
    run(app, [&](Coordinator& c, Clock::time_point now) { return c.start(now, id, display_name); });
}

void progress(ipc::Host& app, std::string_view id, std::string_view display_name, std::uint64_t done,
              std::uint64_t total) {
    run(app, [&](Coordinator& c, Clock::time_point now) { return c.progress(now, id, display_name, done, total, false); });
}

void verifying(ipc::Host& app, std::string_view id, std::string_view display_name, std::uint64_t size) {
    run(app, [&](Coordinator& c, Clock::time_point now) { return c.progress(now, id, display_name, size, size, true); });
}

void finish(ipc::Host& app, std::string_view id) {
    run(app, [&](Coordinator& c, Clock::time_point now) { return c.finish(now, id); });
}

void stop(ipc::Host& app) {
    run(app, [](Coordinator& c, Clock::time_point) { return c.stop(); });
}

Entry::Entry(ipc::Host& app, std::string key, std::string label)
    : app_(app), key_(std::move(key)), label_(std::move(label)) {
    start(app_, key_, label_);
}

void Entry::on(std::string_view state, std::uint64_t done, std::uint64_t total) {
    if (finished_) return;
    if (state == "done" || state == "failed" || state == "paused" || state == "cancelled") {
        finish();
    } else if (state == "verifying") {
        verifying(app_, key_, label_, total);
    } else if (state == "downloading") {
        progress(app_, key_, label_, done, total);
    }
}

void Entry::finish() {
    if (finished_) return;
    finished_ = true;
    download_keepalive::finish(app_, key_);
}

LauncherProgress launcher_progress(const KeepAliveUpdate& update) {
    if (update.kind == Kind::clear || update.kind == Kind::nothing || !update.summary) return {0, false};
    const auto& s = *update.summary;
    if (s.indeterminate) return {s.checking ? 1.0 : 0.0, true};
    return {std::min<std::uint32_t>(s.percent, 100) / 100.0, true};
}

void apply(const KeepAliveUpdate& update) {
    if (update.kind == Kind::nothing || !shell::main_window_open.load()) return;
    const auto shown = launcher_progress(update);
    GError* error = nullptr;
    GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!conn) {
        if (error) g_error_free(error);
        return;
    }
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(shown.progress));
    g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(shown.visible));
    const std::string uri(launcher_app_uri), path(launcher_path);
    // GDBus may be used from any thread; the update needs nothing of GTK.
    g_dbus_connection_emit_signal(conn, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", uri.c_str(), &properties), &error);
    if (error) g_error_free(error);
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
}

}  // namespace tolvar::download_keepalive
