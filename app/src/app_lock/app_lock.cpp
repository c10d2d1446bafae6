#include "app_lock/app_lock.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace tolvar::app_lock {

namespace {

using namespace std::chrono;

constexpr std::uint64_t max_lockout_secs = 30;

constexpr std::array<std::string_view, 7> allow_list = {
    "model_state",     "launch_flags",    "startup_state",        "app_lock_status",
    "app_lock_unlock", "app_lock_unlock_biometric", "report_startup_smoke",
};

// Unavailable means the store never opened or start-up was given up. The lock
// record could not be read then, so the gate fails closed like a locked app;
// only the two keychain retries pass besides, because they are how start-up
// is resumed when the store could not be opened for a keychain reason, and
// the commands that answer about the running program without any data, so a
// page can still show which build failed to open what. The crash-note
// commands pass too: a blocked start is what their recovery note is about,
// and their report holds no stored data (log lines come stripped of words).
constexpr std::array<std::string_view, 10> unavailable_extra = {
    "keyring_retry",   "keychain_continue", "build_info",      "current_pid",          "engine_pid",
    "crash_note_state", "crash_note_preview", "crash_note_send", "crash_note_mail", "crash_note_dont_send"};

json::Value refusal_object(std::string_view reason) {
    json::Value v = json::Value::object();
    v["kind"] = "app_locked";
    v["reason"] = reason;
    return v;
}

std::int64_t whole_seconds_since(steady_clock::time_point then, steady_clock::time_point now) {
    return std::max<std::int64_t>(0, duration_cast<seconds>(now - then).count());
}

std::int64_t whole_seconds_since(system_clock::time_point then, system_clock::time_point now) {
    return std::max<std::int64_t>(0, duration_cast<seconds>(now - then).count());
}

}  // namespace

std::string_view state_text(LockState state) {
    switch (state) {
        case LockState::pending: return "pending";
        case LockState::off: return "off";
        case LockState::open: return "open";
        case LockState::locked: return "locked";
        case LockState::unavailable: return "unavailable";
    }
    return "pending";
}

std::string_view outcome_text(BiometricOutcome outcome) {
    switch (outcome) {
        case BiometricOutcome::ok: return "ok";
        case BiometricOutcome::cancelled: return "cancelled";
        case BiometricOutcome::failed: return "failed";
        case BiometricOutcome::unavailable: return "unavailable";
        case BiometricOutcome::lockout: return "lockout";
    }
    return "failed";
}

bool always_allowed(std::string_view command) {
    return std::find(allow_list.begin(), allow_list.end(), command) != allow_list.end();
}

AppLockState::AppLockState(LockState initial, SteadyClock steady, WallClock wall)
    : steady_now(steady ? std::move(steady) : SteadyClock([] { return steady_clock::now(); })),
      wall_now(wall ? std::move(wall) : WallClock([] { return system_clock::now(); })),
      state(initial),
      last_activity(steady_now()),
      last_activity_wall(wall_now()) {}

UnlockAttempt::~UnlockAttempt() {
    if (state_) state_->unlocking.store(false, std::memory_order_release);
}

void AppLock::idle_check_locked() {
    auto& s = *state_;
    if (s.state != LockState::open || !s.enabled) return;
    const std::int64_t limit = static_cast<std::int64_t>(s.idle_minutes) * 60;
    const auto mono = whole_seconds_since(s.last_activity, s.steady_now());
    // The wall clock keeps running while the machine sleeps; the monotonic
    // one may not.
    const auto wall = whole_seconds_since(s.last_activity_wall, s.wall_now());
    if (mono >= limit || wall >= limit) s.state = LockState::locked;
}

void AppLock::unlock_locked() {
    auto& s = *state_;
    s.failed_attempts = 0;
    s.lockout_until.reset();
    s.lockout_until_wall.reset();
    if (s.enabled) {
        s.state = LockState::open;
        s.last_activity = s.steady_now();
        s.last_activity_wall = s.wall_now();
    }
}

void AppLock::resolve(const Result<std::optional<LockRecord>>& record) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (!record) {
        // Unreadable record: fail closed.
        s.enabled = true;
        s.state = LockState::locked;
        return;
    }
    LockRecord r = record->value_or(LockRecord{});
    s.enabled = r.enabled;
    s.idle_minutes = r.idle_minutes;
    s.state = r.enabled ? LockState::locked : LockState::off;
}

void AppLock::resolve_without_store(std::optional<std::string> reason) {
    std::lock_guard lock(state_->mutex);
    state_->state = LockState::unavailable;
    state_->unavailable_reason = std::move(reason);
}

StatusParts AppLock::status_parts() {
    std::lock_guard lock(state_->mutex);
    idle_check_locked();
    return {state_text(state_->state), state_->enabled, state_->idle_minutes};
}

std::optional<json::Value> AppLock::refusal(std::string_view command) {
    if (always_allowed(command)) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    idle_check_locked();
    switch (state_->state) {
        case LockState::pending: return refusal_object("Tolvar is still starting");
        case LockState::locked: return refusal_object("Tolvar is locked");
        case LockState::unavailable:
            if (std::find(unavailable_extra.begin(), unavailable_extra.end(), command) != unavailable_extra.end())
                return std::nullopt;
            return refusal_object(state_->unavailable_reason.value_or("Tolvar is locked"));
        case LockState::off:
        case LockState::open: return std::nullopt;
    }
    return refusal_object("Tolvar is locked");
}

Result<UnlockAttempt> AppLock::try_begin_unlock() {
    bool expected = false;
    if (!state_->unlocking.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        return std::unexpected(CoreError::invalid_setting("app_lock.password", "An unlock attempt is already in progress."));
    UnlockAttempt attempt(state_);
    std::optional<steady_clock::duration> remaining;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->lockout_until) {
            auto left = *state_->lockout_until - state_->steady_now();
            if (left > steady_clock::duration::zero()) remaining = left;
        }
    }
    if (!remaining) return attempt;
    const auto secs = std::max<std::int64_t>(1, duration_cast<seconds>(*remaining).count());
    // Dropping the attempt clears the flag.
    return std::unexpected(CoreError::invalid_setting(
        "app_lock.password", fmt::format("Too many failed attempts. Wait {} seconds and try again.", secs)));
}

std::optional<std::uint64_t> AppLock::record_failed_unlock() {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.failed_attempts < UINT32_MAX) ++s.failed_attempts;
    if (s.failed_attempts < 3) return std::nullopt;
    const std::uint32_t exponent = std::min<std::uint32_t>(s.failed_attempts - 3, 10);
    const std::uint64_t secs = std::min<std::uint64_t>(1ULL << exponent, max_lockout_secs);
    s.lockout_until = s.steady_now() + seconds(secs);
    s.lockout_until_wall = s.wall_now() + seconds(secs);
    return secs;
}

KeptAttempts kept_from_stored(const settings::app_lock::UnlockAttempts& stored) {
    KeptAttempts kept{stored.failures, std::nullopt};
    if (stored.lockout_until_ms) kept.lockout_until = system_clock::time_point(milliseconds(*stored.lockout_until_ms));
    return kept;
}

settings::app_lock::UnlockAttempts stored_from_kept(const KeptAttempts& kept) {
    settings::app_lock::UnlockAttempts stored{kept.failures, std::nullopt};
    if (kept.lockout_until)
        stored.lockout_until_ms = duration_cast<milliseconds>(kept.lockout_until->time_since_epoch()).count();
    return stored;
}

KeptAttempts AppLock::kept_attempts() {
    std::lock_guard lock(state_->mutex);
    return {state_->failed_attempts, state_->lockout_until_wall};
}

void AppLock::restore_attempts(const KeptAttempts& kept) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    s.failed_attempts = kept.failures;
    s.lockout_until.reset();
    s.lockout_until_wall.reset();
    if (!kept.lockout_until) return;
    auto left = *kept.lockout_until - s.wall_now();
    if (left <= system_clock::duration::zero()) return;
    left = std::min<system_clock::duration>(left, seconds(max_lockout_secs));
    s.lockout_until = s.steady_now() + duration_cast<steady_clock::duration>(left);
    s.lockout_until_wall = s.wall_now() + left;
}

void AppLock::unlock() {
    std::lock_guard lock(state_->mutex);
    unlock_locked();
}

void AppLock::record_activity() {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    idle_check_locked();
    if (s.state != LockState::open) return;
    s.last_activity = s.steady_now();
    s.last_activity_wall = s.wall_now();
}

Result<> AppLock::lock_now() {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->enabled) return std::unexpected(CoreError::invalid_setting("app_lock", "App lock is off."));
    }
    std::lock_guard lock(state_->mutex);
    state_->state = LockState::locked;
    return {};
}

void AppLock::switch_on(std::uint32_t idle_minutes) {
    std::lock_guard lock(state_->mutex);
    state_->enabled = true;
    state_->idle_minutes = idle_minutes;
    unlock_locked();
}

void AppLock::switch_off(std::uint32_t idle_minutes) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    s.enabled = false;
    s.state = LockState::off;
    s.idle_minutes = idle_minutes;
    s.failed_attempts = 0;
    s.lockout_until.reset();
    s.lockout_until_wall.reset();
}

void AppLock::note_password_changed(std::uint32_t idle_minutes) {
    std::lock_guard lock(state_->mutex);
    state_->enabled = true;
    state_->idle_minutes = idle_minutes;
}

void AppLock::set_idle_minutes(std::uint32_t minutes) {
    std::lock_guard lock(state_->mutex);
    state_->idle_minutes = minutes;
}

void AppLock::mark_unavailable() {
    std::lock_guard lock(state_->mutex);
    state_->state = LockState::unavailable;
}

void AppLock::reset_for_rerun() {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    s.state = LockState::pending;
    s.unavailable_reason.reset();
    s.enabled = false;
    s.idle_minutes = 5;
    s.failed_attempts = 0;
    s.lockout_until.reset();
    s.lockout_until_wall.reset();
    s.last_activity = s.steady_now();
    s.last_activity_wall = s.wall_now();
}

namespace biometric {

BiometricOutcome authenticate() { return BiometricOutcome::unavailable; }

}  // namespace biometric

}  // namespace tolvar::app_lock
