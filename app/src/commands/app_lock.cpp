#include "commands/app_lock.h"

#include "app_lock/app_lock.h"
#include "at_rest/at_rest.h"
#include "settings/app_lock.h"
#include "startup/state.h"

namespace tolvar::commands::app_lock {

namespace {

using ipc::Invocation;
using ipc::Outcome;
using startup::Startup;
using startup::Store;
using tolvar::app_lock::AppLock;
using tolvar::app_lock::AppLockState;
using tolvar::app_lock::BiometricOutcome;
namespace stored = tolvar::settings::app_lock;

constexpr std::string_view wrong_password = "That password is not right.";

using ipc::core_failure;

std::unexpected<ipc::CommandFailure> join_failure(const ipc::JoinFailure& failure) {
    return core_failure(CoreError::storage(failure.what));
}

json::Value status(AppLock& lock) {
    auto parts = lock.status_parts();
    json::Value out = json::Value::object();
    out["state"] = parts.state;
    out["pending"] = parts.state == "pending";
    out["enabled"] = parts.enabled;
    out["idleMinutes"] = parts.idle_minutes;
    // No system biometric check on this platform.
    out["biometric"] = false;
    out["atRest"] = at_rest::current_db_key() ? "encrypted" : "plaintext";
    return out;
}

// The failure count and lockout end, kept for the next start (when they
// changed from `before`, if given); a failed write only loses that.
void keep_attempts(Store& store, AppLock& lock, const std::optional<stored::UnlockAttempts>& before = std::nullopt) {
    auto kept = tolvar::app_lock::stored_from_kept(lock.kept_attempts());
    if (before && kept == *before) return;
    (void)store.db->with_conn([&](db::Connection& conn) { return stored::set_unlock_attempts(conn, kept); });
}

stored::UnlockAttempts kept_now(AppLock& lock) { return tolvar::app_lock::stored_from_kept(lock.kept_attempts()); }

struct Gated {
    std::shared_ptr<Store> store;
    std::shared_ptr<AppLockState> lock;
};

ipc::Expected<Gated> write_gated(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto lock = TRY(in.state<AppLockState>("lock"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    return Gated{std::move(store), std::move(lock)};
}

// The current password, or without one the system's owner check (which
// this platform does not have, so it never succeeds).
Result<> confirm_current(db::ChatDb& db, const std::optional<std::string>& current) {
    bool confirmed = false;
    if (current) {
        confirmed = TRY(stored::verify_password(db, *current));
    } else {
        confirmed = tolvar::app_lock::biometric::authenticate() == BiometricOutcome::ok;
    }
    if (!confirmed) return std::unexpected(CoreError::invalid_setting("app_lock.currentPassword", wrong_password));
    return {};
}

Outcome lock_status(Invocation& in) {
    AppLock lock(TRY(in.state<AppLockState>("lock")));
    return status(lock);
}

Outcome lock_now(Invocation& in) {
    AppLock lock(TRY(in.state<AppLockState>("lock")));
    if (auto locked = lock.lock_now(); !locked) return core_failure(std::move(locked).error());
    return status(lock);
}

Outcome activity(Invocation& in) {
    AppLock(TRY(in.state<AppLockState>("lock"))).record_activity();
    return json::Value(nullptr);
}

Outcome unlock(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    AppLock lock(TRY(in.state<AppLockState>("lock")));
    auto password = TRY(in.arg<std::string>("password"));
    const auto state = lock.status_parts().state;
    if (state == "pending") return core_failure(startup::write_blocked("Tolvar is still starting"));
    if (state != "locked") return json::Value(true);

    auto attempt = lock.try_begin_unlock();
    if (!attempt) return core_failure(std::move(attempt).error());
    const auto before = kept_now(lock);
    auto db = store->db;
    auto checked = in.run_blocking([db, password = std::move(password)] { return stored::verify_password(*db, password); });
    if (!checked) return join_failure(checked.error());
    if (!*checked) return core_failure(std::move(*checked).error());
    if (**checked) {
        lock.unlock();
    } else {
        (void)lock.record_failed_unlock();
    }
    keep_attempts(*store, lock, before);
    return json::Value(**checked);
}

Outcome unlock_biometric(Invocation& in) {
    AppLock lock(TRY(in.state<AppLockState>("lock")));
    (void)TRY(in.optional_arg<std::string>("reason"));
    (void)TRY(in.optional_arg<std::string>("cancel"));
    const auto state = lock.status_parts().state;
    if (state == "pending") return core_failure(startup::write_blocked("Tolvar is still starting"));
    if (state != "locked") return json::Value("ok");
    auto outcome = tolvar::app_lock::biometric::authenticate();
    if (outcome == BiometricOutcome::ok) lock.unlock();
    return json::Value(tolvar::app_lock::outcome_text(outcome));
}

Outcome enable(Invocation& in) {
    auto gated = TRY(write_gated(in));
    auto password = TRY(in.arg<std::string>("password"));
    auto db = gated.store->db;
    auto summary = in.run_blocking([db, password = std::move(password)] { return stored::enable_with_password(*db, password); });
    if (!summary) return join_failure(summary.error());
    if (!*summary) return core_failure(std::move(*summary).error());
    AppLock lock(gated.lock);
    lock.switch_on((*summary)->idle_minutes);
    keep_attempts(*gated.store, lock);
    return status(lock);
}

Outcome disable(Invocation& in) {
    auto gated = TRY(write_gated(in));
    auto current = TRY(in.optional_arg<std::string>("current"));
    auto db = gated.store->db;
    auto summary = in.run_blocking([db, current = std::move(current)]() -> Result<stored::AppLockSummary> {
        TRY(confirm_current(*db, current));
        return db->with_conn_mut([](db::Connection& conn) { return stored::disable(conn); });
    });
    if (!summary) return join_failure(summary.error());
    if (!*summary) return core_failure(std::move(*summary).error());
    AppLock lock(gated.lock);
    lock.switch_off((*summary)->idle_minutes);
    keep_attempts(*gated.store, lock);
    return status(lock);
}

Outcome change_password(Invocation& in) {
    auto gated = TRY(write_gated(in));
    auto current = TRY(in.optional_arg<std::string>("current"));
    auto password = TRY(in.arg<std::string>("password"));
    auto db = gated.store->db;
    auto summary = in.run_blocking(
        [db, current = std::move(current), password = std::move(password)]() -> Result<stored::AppLockSummary> {
            TRY(confirm_current(*db, current));
            return stored::change_password(*db, password);
        });
    if (!summary) return join_failure(summary.error());
    if (!*summary) return core_failure(std::move(*summary).error());
    AppLock lock(gated.lock);
    lock.note_password_changed((*summary)->idle_minutes);
    return status(lock);
}

Outcome set_idle(Invocation& in) {
    auto gated = TRY(write_gated(in));
    auto minutes = TRY(in.arg<std::uint32_t>("minutes"));
    auto db = gated.store->db;
    auto summary = in.run_blocking([db, minutes] {
        return db->with_conn_mut([&](db::Connection& conn) { return stored::set_idle_minutes(conn, minutes); });
    });
    if (!summary) return join_failure(summary.error());
    if (!*summary) return core_failure(std::move(*summary).error());
    AppLock lock(gated.lock);
    lock.set_idle_minutes((*summary)->idle_minutes);
    return status(lock);
}

}  // namespace

void register_app_lock_commands(ipc::BodyRegistry& registry) {
    registry.add("app_lock_status", lock_status);
    registry.add("app_lock_lock_now", lock_now);
    registry.add("app_lock_activity", activity);
    registry.add("app_lock_unlock", unlock);
    registry.add("app_lock_unlock_biometric", unlock_biometric);
    registry.add("app_lock_enable", enable);
    registry.add("app_lock_disable", disable);
    registry.add("app_lock_change_password", change_password);
    registry.add("app_lock_set_idle", set_idle);
}

}  // namespace tolvar::commands::app_lock
