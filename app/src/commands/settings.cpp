#include "commands/settings.h"

#include "failure_injection.h"

#include "chat_app/chat_app.h"
#include "engine/slots.h"
#include "quick_ask/hotkey.h"
#include "quick_capture/hotkey.h"
#include "shell/global_shortcut.h"
#include "settings/storage_protection.h"
#include "settings/store.h"
#include "settings/view.h"
#include "startup/orchestration.h"

namespace tolvar::commands::settings {

namespace {

using chat_app::ChatApp;
using ipc::Invocation;
using ipc::Outcome;
using startup::Startup;
using startup::Store;
using tolvar::settings::SettingsView;

using ipc::core_failure;

json::Value settings_reply(const SettingsView& view, Invocation& in) {
    json::Value reply = to_json(view);
    auto capture = in.try_state<quick_capture::QuickCaptureFeed>();
    auto ask = in.try_state<quick_ask::QuickAskState>();
    // A held shortcut whose key a later keyboard layout lacks is blocked too.
    reply["quickCaptureBlocked"] = view.quick_capture && capture &&
                                   (capture->blocked.load() || shell::shortcut_key_missing(quick_capture::shortcut));
    reply["quickAskBlocked"] =
        view.quick_ask && ask && (ask->blocked.load() || shell::shortcut_key_missing(view.quick_ask_accel));
    if (!view.unreadable.empty()) reply["unreadable"] = json::string_list_json(view.unreadable);
    return reply;
}

bool patch_names(const json::Value& patch, std::string_view member) {
    return patch.is_object() && patch.contains(member);
}

Outcome settings_get(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto view = store->db->with_conn([](db::Connection& conn) { return SettingsView::load(conn); });
    if (!view) return core_failure(std::move(view).error());
    return settings_reply(*view, in);
}

// The roll-back of a local-server change the server could not follow.
void roll_back_local_server(Store& store, ChatApp& app, const SettingsView& old_view, const SettingsView& new_view) {
    const auto& before = old_view.local_server;
    const auto& after = new_view.local_server;
    tolvar::settings::LocalServerSettings back = before;
    if (after.enabled && !before.enabled) back = {false, after.port};
    json::Value patch = json::Value::object();
    patch["localServer"] = to_json(back);
    (void)store.db->with_conn([&](db::Connection& conn) { return SettingsView::apply(conn, patch); });
    // A failed move keeps the server on its old port.
    if (before.enabled && after.enabled) (void)app.apply_local_server(true, before.port);
}

Outcome settings_set(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto patch = TRY(in.arg<ipc::AnyValue>("patch")).value;
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    failure_injection::gate_at("settings::set::before_apply");

    struct Views {
        SettingsView before;
        SettingsView after;
    };
    auto views = store->db->with_conn_mut([&](db::Connection& conn) -> Result<Views> {
        auto before = TRY(SettingsView::load(conn));
        auto after = TRY(SettingsView::apply(conn, patch));
        return Views{std::move(before), std::move(after)};
    });
    if (!views) return core_failure(std::move(views).error());
    const SettingsView& before = views->before;
    const SettingsView& after = views->after;
    auto app = in.try_state<ChatApp>();

    if (app && !before.onboarding_done && after.onboarding_done) app->update_checked.store(true);
    startup::keep_in_menu_bar.store(after.keep_running_in_menu_bar);

    std::optional<CoreError> server_error;
    if (app && patch_names(patch, "localServer")) {
        if (auto applied = app->apply_local_server(after.local_server.enabled, after.local_server.port); !applied) {
            server_error = std::move(applied).error();
            roll_back_local_server(*store, *app, before, after);
        }
    }

    // The rest of the patch is stored whatever the server did, so its
    // effects run too; only then is the server's refusal answered.
    if (auto feed = in.try_state<quick_capture::QuickCaptureFeed>()) quick_capture::set_hotkey(*feed, after.quick_capture);
    if (app && patch_names(patch, "engineKeepChatsReady") && !after.engine_keep_chats_ready)
        (void)engine::SlotStore::under(startup->data_dir()).clear_all();
    if (auto ask = in.try_state<quick_ask::QuickAskState>())
        quick_ask::set_hotkey(*ask, after.quick_ask, after.quick_ask_accel);
    if (patch_names(patch, "includeInDeviceBackup"))
        startup::exclude_from_device_backup(startup->data_dir(), after.include_in_device_backup,
                                            startup::protection_for_backup(*store));

    if (server_error) return core_failure(std::move(*server_error));
    return settings_reply(after, in);
}

Outcome storage_protection_set(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto enabled = TRY(in.arg<bool>("enabled"));
    auto stored = store->db->with_conn_mut(
        [&](db::Connection& conn) { return tolvar::settings::set_storage_protection_enabled(conn, enabled); });
    if (!stored) return core_failure(std::move(stored).error());
    const bool include = store->db
                             ->with_conn([](db::Connection& conn) {
                                 return tolvar::settings::SettingsStore(conn).include_in_device_backup();
                             })
                             .value_or(false);
    startup::apply_device_backup_flag(*startup, include, startup::protection_for_backup(*store));
    return json::Value(*stored);
}

Outcome custody_refresh(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    // The check runs outside the report lock; only the result is stored under it.
    auto report = startup->check_custody();
    startup->with_report([&](startup::StartupReport& r) { r.custody = report; });
    return report.to_json();
}

}  // namespace

Result<bool> take_local_only_notice(Store& store) {
    return store.db->with_conn_mut([](db::Connection& conn) -> Result<bool> {
        tolvar::settings::SettingsStore settings(conn);
        if (!TRY(settings.flag("local_only_notice", false))) return false;
        TRY(settings.put_json("local_only_notice", json::Value(false)));
        return true;
    });
}

void register_settings_commands(ipc::BodyRegistry& registry) {
    registry.add("settings_get", settings_get);
    registry.add("settings_set", settings_set);
    registry.add("settings_storage_protection_set", storage_protection_set);
    registry.add("custody_refresh", custody_refresh);
}

}  // namespace tolvar::commands::settings
