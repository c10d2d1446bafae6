#include <gtest/gtest.h>

#include "app_lock/app_lock.h"

namespace tolvar::app_lock {
namespace {

using namespace std::chrono;

// Clocks the test moves by hand.
struct Clocks {
    steady_clock::time_point mono = steady_clock::time_point(hours(1000));
    system_clock::time_point wall = system_clock::time_point(hours(500000));

    std::shared_ptr<AppLockState> make(LockState initial = LockState::pending) {
        return std::make_shared<AppLockState>(initial, [this] { return mono; }, [this] { return wall; });
    }
    void advance(duration<double> d) {
        mono += duration_cast<steady_clock::duration>(d);
        wall += duration_cast<system_clock::duration>(d);
    }
};

std::string reason_of(const Result<UnlockAttempt>& r) {
    if (r) return "";
    const auto* setting = r.error().as<errors::InvalidSetting>();
    return setting ? setting->reason : "another error: " + r.error().message();
}

TEST(AppLock, FailedPasswordsStartGrowingLockouts) {
    Clocks clocks;
    AppLock lock(clocks.make());
    lock.switch_on(5);
    const std::optional<std::uint64_t> expected[] = {std::nullopt, std::nullopt, 1, 2, 4, 8, 16, 30, 30, 30};
    for (auto want : expected) EXPECT_EQ(lock.record_failed_unlock(), want);
    // Thousands of failures later it is still 30 s, never more.
    for (int i = 0; i < 5000; ++i) lock.record_failed_unlock();
    EXPECT_EQ(lock.record_failed_unlock(), 30u);
}

TEST(AppLock, LockoutRefusalCountsWholeSecondsAtLeastOne) {
    Clocks clocks;
    AppLock lock(clocks.make());
    lock.switch_on(5);
    for (int i = 0; i < 8; ++i) lock.record_failed_unlock();  // 30 s lockout
    clocks.advance(milliseconds(100));
    EXPECT_EQ(reason_of(lock.try_begin_unlock()), "Too many failed attempts. Wait 29 seconds and try again.");
    clocks.advance(milliseconds(29500));  // 0.4 s left
    EXPECT_EQ(reason_of(lock.try_begin_unlock()), "Too many failed attempts. Wait 1 seconds and try again.");
    // The refusal neither counts nor lengthens the lockout.
    clocks.advance(milliseconds(400));
    auto attempt = lock.try_begin_unlock();
    EXPECT_TRUE(attempt);
}

TEST(AppLock, OnlyOneUnlockAttemptRunsAtATime) {
    Clocks clocks;
    AppLock lock(clocks.make());
    {
        auto first = lock.try_begin_unlock();
        ASSERT_TRUE(first);
        EXPECT_EQ(reason_of(lock.try_begin_unlock()), "An unlock attempt is already in progress.");
    }
    EXPECT_TRUE(lock.try_begin_unlock());
}

TEST(AppLock, IdleTimeoutUsesBothClocks) {
    Clocks clocks;
    AppLock lock(clocks.make());
    lock.switch_on(5);
    clocks.advance(milliseconds(299900));
    EXPECT_EQ(lock.status_parts().state, "open");
    clocks.advance(milliseconds(100));
    EXPECT_EQ(lock.status_parts().state, "locked");

    // Asleep for an hour: the monotonic clock did not move, the wall clock did.
    lock.unlock();
    clocks.wall += hours(1);
    EXPECT_EQ(lock.refusal("settings_get"), (json::Value{{"kind", "app_locked"}, {"reason", "Tolvar is locked"}}));

    // A wall clock set back a day locks nothing by itself.
    lock.unlock();
    clocks.wall -= hours(30);
    EXPECT_EQ(lock.status_parts().state, "open");
}

TEST(AppLock, ActivityAfterTheLimitLocksInsteadOfExtending) {
    Clocks clocks;
    AppLock lock(clocks.make());
    lock.switch_on(1);
    clocks.advance(seconds(59));
    lock.record_activity();
    clocks.advance(seconds(59));
    EXPECT_EQ(lock.status_parts().state, "open");
    clocks.advance(seconds(61));
    lock.record_activity();
    EXPECT_EQ(lock.status_parts().state, "locked");
}

TEST(AppLock, ResolveFailsClosedAndRerunsGoBackToPending) {
    Clocks clocks;
    AppLock lock(clocks.make());
    lock.resolve(std::unexpected(CoreError::storage("unreadable record")));
    auto parts = lock.status_parts();
    EXPECT_EQ(parts.state, "locked");
    EXPECT_TRUE(parts.enabled);

    lock.resolve(std::optional<LockRecord>{});
    EXPECT_EQ(lock.status_parts().state, "off");

    lock.switch_on(5);
    for (int i = 0; i < 4; ++i) lock.record_failed_unlock();
    lock.reset_for_rerun();
    EXPECT_EQ(lock.refusal("chat_send"), (json::Value{{"kind", "app_locked"}, {"reason", "Tolvar is still starting"}}));
    lock.resolve(std::optional<LockRecord>(LockRecord{true, 5}));
    EXPECT_EQ(lock.status_parts().state, "locked");
    EXPECT_TRUE(lock.try_begin_unlock());  // the old lockout is gone
}

TEST(AppLock, GateStates) {
    Clocks clocks;
    struct Case {
        LockState state;
        std::string command;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {LockState::pending, "model_state", std::nullopt},
        {LockState::pending, "chat_send", "Tolvar is still starting"},
        {LockState::locked, "app_lock_unlock_biometric", std::nullopt},
        {LockState::locked, "settings_get", "Tolvar is locked"},
        {LockState::locked, "App_lock_status", "Tolvar is locked"},
        {LockState::off, "data_wipe", std::nullopt},
        {LockState::unavailable, "data_wipe", "Tolvar is locked"},
        {LockState::unavailable, "startup_state", std::nullopt},
        {LockState::unavailable, "keychain_continue", std::nullopt},
        {LockState::unavailable, "build_info", std::nullopt},
        {LockState::unavailable, "current_pid", std::nullopt},
        {LockState::unavailable, "engine_pid", std::nullopt},
        {LockState::unavailable, "data_id", "Tolvar is locked"},
        {LockState::locked, "current_pid", "Tolvar is locked"},
    };
    for (const auto& c : cases) {
        auto state = clocks.make(c.state);
        state->enabled = c.state == LockState::locked;
        auto refusal = AppLock(state).refusal(c.command);
        if (!c.reason) {
            EXPECT_FALSE(refusal) << c.command;
        } else {
            ASSERT_TRUE(refusal) << c.command;
            EXPECT_EQ(json::dump(*refusal), json::dump(json::Value{{"kind", "app_locked"}, {"reason", *c.reason}}));
        }
    }
}

TEST(AppLock, AStoreThatDidNotOpenRefusesWithStartUpsOwnSentence) {
    Clocks clocks;
    auto state = clocks.make();
    AppLock lock(state);
    lock.resolve_without_store("Your data file is damaged. Tolvar hasn't changed it.");
    EXPECT_EQ(lock.refusal("chat_thread_create"),
              (json::Value{{"kind", "app_locked"}, {"reason", "Your data file is damaged. Tolvar hasn't changed it."}}));
    EXPECT_FALSE(lock.refusal("startup_state"));
    // A rerun forgets it; without a reason the gate says what it always said.
    lock.reset_for_rerun();
    lock.resolve_without_store();
    EXPECT_EQ(lock.refusal("chat_thread_create"), (json::Value{{"kind", "app_locked"}, {"reason", "Tolvar is locked"}}));
}

TEST(AppLock, SwitchingAndBiometrics) {
    Clocks clocks;
    AppLock lock(clocks.make());
    lock.resolve(std::optional<LockRecord>(LockRecord{true, 5}));
    for (int i = 0; i < 5; ++i) lock.record_failed_unlock();
    lock.switch_off(7);
    auto parts = lock.status_parts();
    EXPECT_EQ(parts.state, "off");
    EXPECT_EQ(parts.idle_minutes, 7u);
    EXPECT_TRUE(lock.try_begin_unlock());
    auto locked_while_off = lock.lock_now();
    ASSERT_FALSE(locked_while_off);
    ASSERT_NE(locked_while_off.error().as<errors::InvalidSetting>(), nullptr) << locked_while_off.error().message();
    EXPECT_EQ(locked_while_off.error().as<errors::InvalidSetting>()->reason, "App lock is off.");
    EXPECT_EQ(biometric::authenticate(), BiometricOutcome::unavailable);
    EXPECT_EQ(outcome_text(biometric::authenticate()), "unavailable");
}

}  // namespace
}  // namespace tolvar::app_lock
