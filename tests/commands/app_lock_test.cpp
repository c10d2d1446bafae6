// The app-lock commands in the running app: the gate, the lockout and its
// survival across a restart, the password rules and biometric unlock.
#include <thread>

#include "fixture.h"
#include "settings/app_lock.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using AppLockCommands = RunningApp;

// At 13 characters this lies inside the 8 to 256 the enable command accepts. It is the right
// password in both tests until the first one changes it.
constexpr const char* password = "correct horse";

// The steps share one running app and build on each other: the lock goes from off to open, locked,
// open again and back to off.
TEST_F(AppLockCommands, LocksGatesUnlocksAndThrottlesWrongPasswords) {
    start();
    auto status = ok("app_lock_status");
    EXPECT_EQ(status, (json::Value{{"state", "off"}, {"pending", false}, {"enabled", false}, {"idleMinutes", 5},
                                   {"biometric", false}, {"atRest", "encrypted"}}));
    EXPECT_EQ(refused("app_lock_lock_now"), invalid_setting("app_lock", "App lock is off."));
    EXPECT_EQ(ok("app_lock_unlock", {{"password", "anything"}}), true) << "nothing to unlock";

    // Seven characters and 257 each miss the range by one. Both refusals must leave the lock off,
    // since the next enable passes no current password.
    EXPECT_EQ(refused("app_lock_enable", {{"password", "seven77"}}),
              invalid_setting("app_lock.password", "Use at least 8 characters."));
    EXPECT_EQ(refused("app_lock_enable", {{"password", std::string(257, 'a')}}),
              invalid_setting("app_lock.password", "Use 256 characters or fewer."));
    status = ok("app_lock_enable", {{"password", password}});
    EXPECT_EQ(status["state"], "open");
    EXPECT_EQ(status["enabled"], true);
    // 0 and 1441 lie just outside the two ends; 1440 is accepted below.
    for (unsigned minutes : {0u, 1441u})
        EXPECT_EQ(refused("app_lock_set_idle", {{"minutes", minutes}}),
                  invalid_setting("app_lock.idleMinutes", "Use a number of minutes from 1 to 1440."));
    EXPECT_EQ(ok("app_lock_set_idle", {{"minutes", 1440}})["idleMinutes"], 1440);

    EXPECT_EQ(ok("app_lock_lock_now")["state"], "locked");
    // While locked, an ordinary command gets the app_locked refusal, but the unlock commands below
    // still answer.
    EXPECT_EQ(refused("settings_get"), (json::Value{{"kind", "app_locked"}, {"reason", "Tolvar is locked"}}));
    EXPECT_EQ(ok("app_lock_unlock_biometric"), "unavailable");

    // A wrong password is a normal answer of false, not a refusal. After three of them the right
    // password is refused too, so the wait is checked before the password.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ok("app_lock_unlock", {{"password", "wrong password"}}), false);
    EXPECT_EQ(refused("app_lock_unlock", {{"password", password}}),
              invalid_setting("app_lock.password", "Too many failed attempts. Wait 1 seconds and try again."));
    // This must outlast the 1 second wait, or the right password would be refused again.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(ok("app_lock_unlock", {{"password", password}}), true);
    EXPECT_EQ(ok("app_lock_status")["state"], "open");
    EXPECT_TRUE(ok("settings_get").is_object());

    // Without the current password the owner check is asked, which this
    // system does not have: refused, and the lock stays on.
    EXPECT_EQ(refused("app_lock_disable"), invalid_setting("app_lock.currentPassword", "That password is not right."));
    EXPECT_EQ(refused("app_lock_change_password", {{"password", "another one"}}),
              invalid_setting("app_lock.currentPassword", "That password is not right."));
    EXPECT_EQ(refused("app_lock_disable", {{"current", "wrong password"}}),
              invalid_setting("app_lock.currentPassword", "That password is not right."));
    // The refusals just above start no wait: the right current password is accepted at once.
    EXPECT_EQ(ok("app_lock_change_password", {{"current", password}, {"password", "another one"}})["enabled"], true);
    status = ok("app_lock_disable", {{"current", "another one"}});
    EXPECT_EQ(status["state"], "off");
    EXPECT_EQ(status["enabled"], false);
}

TEST_F(AppLockCommands, TheLongLockoutIsKeptAcrossARestart) {
    start();
    ok("app_lock_enable", {{"password", password}});
    stop();
    // Seven failures kept from an earlier run, their lockout long over.
    {
        auto conn = open_store();
        ASSERT_TRUE(conn);
        // Written while the app is stopped, so the next start reads the count. One more failure
        // makes eight and brings the long wait.
        ASSERT_TRUE(settings::app_lock::set_unlock_attempts(*conn, {7, 0}));
    }
    start();
    EXPECT_EQ(ok("app_lock_status")["state"], "locked");
    EXPECT_EQ(ok("app_lock_unlock", {{"password", "wrong password"}}), false);
    // Returns 0 when the text does not match, which also fails the lower bounds below.
    auto wait_of = [](const json::Value& refusal) {
        int seconds = 0;
        const std::string reason = refusal.value("reason", "");
        EXPECT_EQ(std::sscanf(reason.c_str(), "Too many failed attempts. Wait %d seconds", &seconds), 1) << refusal;
        return seconds;
    };
    // Whole seconds left: the check itself took a moment of the 30.
    EXPECT_GE(wait_of(refused("app_lock_unlock", {{"password", password}})), 29);

    stop();
    start();
    EXPECT_EQ(ok("app_lock_status")["state"], "locked");
    // The range leaves about 15 seconds for stopping and starting, and the upper bound catches a
    // restart that lengthens the wait.
    const int seconds = wait_of(refused("app_lock_unlock", {{"password", password}}));
    EXPECT_GE(seconds, 15) << "the wait went on after the restart";
    EXPECT_LE(seconds, 30);
}

}  // namespace
}  // namespace tolvar::testing
