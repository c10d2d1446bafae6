// The app lock's stored record ("app_lock"), its password hash and the
// operations that change it, each leaving one audit row.
//
// One rule: the slow password derivation (PBKDF2-HMAC-SHA256, 600,000
// rounds) never runs while the shared connection is held when the caller uses
// the ChatDb forms: they read under the lock, derive without it, and take the
// lock again to compare or write, checking the record anew before writing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "db/sqlite.h"
#include "json.h"

namespace tolvar::settings::app_lock {

inline constexpr std::uint32_t new_password_iterations = 600000;
// A stored count above this is taken as damage, not as a reason to spin for minutes.
inline constexpr std::uint32_t max_iterations = 10'000'000;

struct Stored {
    bool enabled = false;
    std::uint32_t idle_minutes = 5;
    std::optional<std::string> salt_hex;
    std::optional<std::string> hash_hex;
    std::uint32_t iterations = new_password_iterations;
    friend bool operator==(const Stored&, const Stored&) = default;
};

struct AppLockSummary {
    bool enabled = false;
    bool has_password = false;
    std::uint32_t idle_minutes = 0;
    friend bool operator==(const AppLockSummary&, const AppLockSummary&) = default;
};

json::Value to_json(const Stored& record);  // enabled, idleMinutes, saltHex, hashHex, iterations
json::Parsed<Stored> read_stored(const json::Value& value);
json::Value to_json(const AppLockSummary& summary);  // enabled, has_password, idle_minutes

// A fresh salt and the hash of the password under it.
struct NewHash {
    std::string salt_hex;
    std::string hash_hex;
    std::uint32_t iterations = new_password_iterations;
};

// What verification needs from the record, read in one short step.
struct VerifyPlan {
    bool has_password = false;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> hash;
    std::uint32_t iterations = 0;
};

Result<Stored> stored(db::Connection& conn);

// The failed-unlock count and the lockout's end on the wall clock, kept in a
// setting of their own ("app_lock_attempts") so a restart does not reset the
// lockout. An unreadable value reads as the empty record.
struct UnlockAttempts {
    std::uint32_t failures = 0;
    std::optional<std::int64_t> lockout_until_ms;  // milliseconds since the epoch
    friend bool operator==(const UnlockAttempts&, const UnlockAttempts&) = default;
};
Result<UnlockAttempts> unlock_attempts(db::Connection& conn);
Result<> set_unlock_attempts(db::Connection& conn, const UnlockAttempts& attempts);
Result<> check_password_length(std::string_view password);
// Draws the salt and derives; takes no connection (the slow step).
Result<NewHash> hash_new_password(std::string_view password);
Result<std::vector<std::uint8_t>> derive(std::string_view password, std::span<const std::uint8_t> salt,
                                         std::uint32_t iterations, std::size_t length);

// Verification in three steps: read (connection held), derive (not held), compare.
Result<VerifyPlan> read_verify_plan(db::Connection& conn);
Result<bool> derive_and_compare(const VerifyPlan& plan, std::string_view password);
Result<bool> verify_password(db::ChatDb& db, std::string_view password);
// The same with the connection held throughout, for a caller that needs the
// check and a change to be one step.
Result<bool> verify_password(db::Connection& conn, std::string_view password);

// Changes with a hash made beforehand; each checks the record it reads now.
Result<AppLockSummary> enable_with_hash(db::Connection& conn, const NewHash& hash);
Result<AppLockSummary> change_to_hash(db::Connection& conn, const NewHash& hash);
// Length check, a short read to refuse early, the derivation without the lock, then the write.
Result<AppLockSummary> enable_with_password(db::ChatDb& db, std::string_view password);
Result<AppLockSummary> change_password(db::ChatDb& db, std::string_view new_password);
// The same with the connection held throughout.
Result<AppLockSummary> enable_with_password(db::Connection& conn, std::string_view password);
Result<AppLockSummary> change_password(db::Connection& conn, std::string_view new_password);

// Turns the lock off. A record that cannot be read is replaced by the default
// (off, no password), so a damaged record never locks the person out for good.
Result<AppLockSummary> disable(db::Connection& conn);
Result<AppLockSummary> set_idle_minutes(db::Connection& conn, std::uint32_t minutes);

}  // namespace tolvar::settings::app_lock
