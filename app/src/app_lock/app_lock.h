// The app lock: the gate every IPC command passes, its five states, the lazy
// idle time-out and the guarded, throttled password unlock.
//
// One rule: outside its short allow list, no command runs unless the lock
// is off or open. The record (password, idle minutes, switch) lives in the
// settings store; this holds only the live state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core_error.h"
#include "json.h"
#include "settings/app_lock.h"

namespace tolvar::app_lock {

enum class LockState : std::uint8_t { pending = 0, off = 1, open = 2, locked = 3, unavailable = 4 };

std::string_view state_text(LockState state);

// The stored record's two facts the gate needs.
struct LockRecord {
    bool enabled = false;
    std::uint32_t idle_minutes = 5;
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct AppLockState {
    explicit AppLockState(LockState initial = LockState::pending, SteadyClock steady = nullptr, WallClock wall = nullptr);

    // Clocks are replaceable so tests can move time.
    SteadyClock steady_now;
    WallClock wall_now;

    std::mutex mutex;
    LockState state;
    bool enabled = false;
    std::uint32_t idle_minutes = 5;
    std::uint32_t failed_attempts = 0;
    std::optional<std::chrono::steady_clock::time_point> lockout_until;
    // The same instant on the wall clock, for keeping across a restart.
    std::optional<std::chrono::system_clock::time_point> lockout_until_wall;
    std::chrono::steady_clock::time_point last_activity;
    std::chrono::system_clock::time_point last_activity_wall;

    std::atomic<bool> unlocking{false};
    // Why the store is unavailable, when start-up said so.
    std::optional<std::string> unavailable_reason;
};

struct StatusParts {
    std::string_view state;
    bool enabled;
    std::uint32_t idle_minutes;
};

// The failure count and lockout end as they are kept across a restart.
struct KeptAttempts {
    std::uint32_t failures = 0;
    std::optional<std::chrono::system_clock::time_point> lockout_until;
};

// Between the kept form and the stored setting.
KeptAttempts kept_from_stored(const settings::app_lock::UnlockAttempts& stored);
settings::app_lock::UnlockAttempts stored_from_kept(const KeptAttempts& kept);

class AppLock;

// Held while one password unlock runs; letting go ends the attempt.
class UnlockAttempt {
public:
    UnlockAttempt(UnlockAttempt&& other) noexcept : state_(std::move(other.state_)) {}
    UnlockAttempt& operator=(UnlockAttempt&&) = delete;
    ~UnlockAttempt();

private:
    friend class AppLock;
    explicit UnlockAttempt(std::shared_ptr<AppLockState> state) : state_(std::move(state)) {}
    std::shared_ptr<AppLockState> state_;
};

class AppLock {
public:
    explicit AppLock(std::shared_ptr<AppLockState> state) : state_(std::move(state)) {}

    // After the start-up job opened the store (record: the read record, none
    // when absent, or the read error) …
    void resolve(const Result<std::optional<LockRecord>>& record);
    // … or could not open it; commands are then refused with the reason when
    // there is one, else "Tolvar is locked".
    void resolve_without_store(std::optional<std::string> reason = std::nullopt);

    StatusParts status_parts();
    // None when the command may run, else the object to reject it with.
    std::optional<json::Value> refusal(std::string_view command);

    Result<UnlockAttempt> try_begin_unlock();
    // Seconds of the lockout this failure started, if any.
    std::optional<std::uint64_t> record_failed_unlock();
    void unlock();
    void record_activity();
    KeptAttempts kept_attempts();
    // At start-up: a lockout still running on the wall clock goes on (never
    // longer than the longest lockout, whatever the clock says).
    void restore_attempts(const KeptAttempts& kept);

    Result<> lock_now();
    void switch_on(std::uint32_t idle_minutes);
    void switch_off(std::uint32_t idle_minutes);
    void note_password_changed(std::uint32_t idle_minutes);
    void set_idle_minutes(std::uint32_t minutes);
    void mark_unavailable();
    // A start-up re-run in place: every guarded field back to its first value.
    void reset_for_rerun();

    const std::shared_ptr<AppLockState>& state() const { return state_; }

private:
    void idle_check_locked();
    void unlock_locked();

    std::shared_ptr<AppLockState> state_;
};

// The commands that pass whatever the lock's state.
bool always_allowed(std::string_view command);

enum class BiometricOutcome : std::uint8_t { ok, cancelled, failed, unavailable, lockout };
std::string_view outcome_text(BiometricOutcome outcome);

namespace biometric {
// This platform has no system owner check the app can ask: always unavailable.
BiometricOutcome authenticate();
}  // namespace biometric

}  // namespace tolvar::app_lock
