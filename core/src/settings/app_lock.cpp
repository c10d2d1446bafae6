/*
 * Reads, checks and rewrites the app lock record and the failed-unlock count, both kept as JSON
 * settings. A change loads the record with stored(), edits that copy and hands it to
 * save_and_audit; the unlock count is written without an audit row. A new password passes
 * check_password_length and hash_new_password, and only hex text reaches the record. Verification
 * turns that text back into bytes in read_verify_plan, then derives and compares. The ChatDb forms
 * that set a password test the enabled flag twice, because the record may change while the slow
 * derivation runs.
 */
#include "settings/app_lock.h"

#include <sys/random.h>

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "db/sql_ids.h"
#include "settings/codec.h"
#include "settings/store.h"
#include "settings/text_rules.h"

namespace tolvar::settings::app_lock {

namespace {

// Names the setting and also labels the errors about it; disable compares an error's key with this
// one to recognise a damaged record.
constexpr std::string_view key = "app_lock";
constexpr std::string_view attempts_key = "app_lock_attempts";

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// Takes capitals too, although to_hex writes small letters only; -1 marks a character that is not
// a hex digit.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Refuses an odd length or a foreign character as a whole, never returning a partial result. Empty
// text gives an empty vector, not a failure. For "1f" the digits are 1 and 15, and 1 << 4 | 15 is
// 31.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

CoreError unreadable_record(std::string_view what) {
    return CoreError::invalid_setting(key, fmt::format("{}{}", unreadable_prefix, what));
}

// Leaves out the salt, the hash and the iteration count, so code that shows the lock's state gets
// no hash material.
AppLockSummary summary_of(const Stored& record) {
    return {record.enabled, record.hash_hex.has_value(), record.idle_minutes};
}

// The record and its audit row, in one savepoint: both or neither.
Result<> save_and_audit(db::Connection& conn, const Stored& record, std::string_view action) {
    static const std::string audit_sql = fmt::format(
        "INSERT INTO audit_event (id, actor, action, entity_type, entity_id, occurred_at) VALUES ({}, 'user', ?1, "
        "'settings', 'app_lock', {})",
        db::uuid_v4_sql, db::now_sql);
    // If either write below fails, TRY returns before the commit, and the setting is not kept
    // without its audit row.
    auto savepoint = TRY(db::Savepoint::begin(conn, "app_lock"));
    TRY(SettingsStore(conn).put_json(key, to_json(record)));
    TRY(conn.execute(audit_sql, action));
    TRY(savepoint.commit());
    return {};
}

// Replaces salt, hash and iteration count together, since a hash can only be checked with the salt
// and count it was derived with. The enabled flag and the idle minutes stay as they were.
Stored with_hash(Stored record, const NewHash& hash) {
    record.salt_hex = hash.salt_hex;
    record.hash_hex = hash.hash_hex;
    record.iterations = hash.iterations;
    return record;
}

json::Parsed<std::int64_t> read_u32(const json::Value& v) { return read_integer(v, 0, UINT32_MAX, "u32"); }

}  // namespace

json::Value to_json(const Stored& r) {
    json::Value out = json::Value::object();
    out["enabled"] = r.enabled;
    out["idleMinutes"] = r.idle_minutes;
    out["saltHex"] = r.salt_hex ? json::Value(*r.salt_hex) : json::Value(nullptr);
    out["hashHex"] = r.hash_hex ? json::Value(*r.hash_hex) : json::Value(nullptr);
    out["iterations"] = r.iterations;
    return out;
}

// Stops at the first bad member. Salt and hash may be absent, the other three may not. read_u32
// has already refused anything outside 32 bits, so the casts at the end lose nothing.
json::Parsed<Stored> read_stored(const json::Value& value) {
    auto record = RecordReader::open(value, "Stored");
    if (!record) return std::unexpected(record.error());
    auto enabled = record->required("enabled", read_bool);
    if (!enabled) return std::unexpected(enabled.error());
    auto idle = record->required("idleMinutes", read_u32);
    if (!idle) return std::unexpected(idle.error());
    auto salt = record->optional("saltHex", read_string);
    if (!salt) return std::unexpected(salt.error());
    auto hash = record->optional("hashHex", read_string);
    if (!hash) return std::unexpected(hash.error());
    auto iterations = record->required("iterations", read_u32);
    if (!iterations) return std::unexpected(iterations.error());
    return Stored{*enabled, static_cast<std::uint32_t>(*idle), std::move(*salt), std::move(*hash),
                  static_cast<std::uint32_t>(*iterations)};
}

json::Value to_json(const AppLockSummary& s) {
    json::Value out = json::Value::object();
    out["enabled"] = s.enabled;
    out["has_password"] = s.has_password;
    out["idle_minutes"] = s.idle_minutes;
    return out;
}

// A record that was never written reads as the default: off, 5 idle minutes, no password. A
// damaged one stays an error here; disable is the place that recovers from it.
Result<Stored> stored(db::Connection& conn) {
    auto record = TRY(SettingsStore(conn).get_json(key, read_stored));
    return record.value_or(Stored{});
}

Result<UnlockAttempts> unlock_attempts(db::Connection& conn) {
    auto value = SettingsStore(conn).get_json(attempts_key);
    // A damaged count must not lock the person out for good, nor fail the unlock.
    if (!value) {
        // Only a damaged value is forgiven; other errors, such as a failing database, go back to
        // the caller.
        if (value.error().is<errors::InvalidSetting>()) return UnlockAttempts{};
        return std::unexpected(std::move(value).error());
    }
    UnlockAttempts out;
    if (!*value || !(*value)->is_object()) return out;
    const json::Value& v = **value;
    // Each member is judged by itself, so a bad count leaves failures at 0 while a good lockout
    // end still applies. A negative number is not unsigned and is passed over. Large counts are
    // capped: 5,000,000,000 becomes 4,294,967,295, where a plain cast would wrap to 705,032,704.
    if (auto it = v.find("failures"); it != v.end() && it->is_number_unsigned())
        out.failures = static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), UINT32_MAX));
    // The null that set_unlock_attempts writes for "no lockout" is not an integer, so it leaves
    // the field empty.
    if (auto it = v.find("lockoutUntilMs"); it != v.end() && it->is_number_integer())
        out.lockout_until_ms = it->get<std::int64_t>();
    return out;
}

Result<> set_unlock_attempts(db::Connection& conn, const UnlockAttempts& attempts) {
    SettingsStore settings(conn);
    // The empty state is stored as no setting at all. A zero count with a lockout end still set is
    // written out, or the lockout would be lost.
    if (attempts.failures == 0 && !attempts.lockout_until_ms) return settings.delete_key(attempts_key);
    json::Value v = json::Value::object();
    v["failures"] = attempts.failures;
    v["lockoutUntilMs"] = attempts.lockout_until_ms ? json::Value(*attempts.lockout_until_ms) : json::Value(nullptr);
    return settings.put_json(attempts_key, v);
}

// Both ends are allowed: 8 and 256 characters pass, 7 and 257 do not. Only setting a password
// comes through here; verifying one does not.
Result<> check_password_length(std::string_view password) {
    auto count = text::char_count(password);
    if (count < 8) return std::unexpected(CoreError::invalid_setting("app_lock.password", "Use at least 8 characters."));
    if (count > 256)
        return std::unexpected(CoreError::invalid_setting("app_lock.password", "Use 256 characters or fewer."));
    return {};
}

// The same password, salt, iterations and length always give the same bytes, which is what
// derive_and_compare relies on. OpenSSL takes its counts as int; read_verify_plan caps stored
// iterations at 10,000,000, well within that range.
Result<std::vector<std::uint8_t>> derive(std::string_view password, std::span<const std::uint8_t> salt,
                                         std::uint32_t iterations, std::size_t length) {
    std::vector<std::uint8_t> out(length);
    if (length == 0) return out;
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(length), out.data()) != 1)
        return std::unexpected(CoreError::storage("the password hash could not be derived"));
    return out;
}

Result<NewHash> hash_new_password(std::string_view password) {
    std::uint8_t salt[16];
    // getrandom can return -1 or fewer bytes than asked; both differ from 16, so a partly filled
    // salt is never used.
    if (getrandom(salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt))
        return std::unexpected(CoreError::storage("the random source refused to give a salt"));
    auto hash = TRY(derive(password, salt, new_password_iterations, 32));
    // The 16 salt bytes become 32 hex characters and the 32 hash bytes 64. The iteration count
    // travels with them, so hashes already stored stay verifiable if the constant for new
    // passwords changes.
    NewHash out{to_hex(salt), to_hex(hash), new_password_iterations};
    // Wipes the raw hash before the vector gives its memory back; an ordinary fill could be
    // optimised away.
    OPENSSL_cleanse(hash.data(), hash.size());
    return out;
}

// Without a salt or a hash the plan comes back with has_password false, which is not an error. The
// enabled flag is not consulted, so a password kept after the lock is turned off can still be
// verified.
Result<VerifyPlan> read_verify_plan(db::Connection& conn) {
    auto record = TRY(stored(conn));
    VerifyPlan plan;
    if (!record.salt_hex || !record.hash_hex) return plan;
    auto salt = from_hex(*record.salt_hex);
    if (!salt) return std::unexpected(unreadable_record("the salt is not hex"));
    auto hash = from_hex(*record.hash_hex);
    if (!hash) return std::unexpected(unreadable_record("the hash is not hex"));
    if (record.iterations == 0) return std::unexpected(unreadable_record("the iteration count is zero"));
    if (record.iterations > max_iterations) return std::unexpected(unreadable_record("the iteration count is too large"));
    // Set only after every check has passed, so a plan that claims a password has decoded bytes
    // and an iteration count from 1 to max_iterations.
    plan.has_password = true;
    plan.salt = std::move(*salt);
    plan.hash = std::move(*hash);
    plan.iterations = record.iterations;
    return plan;
}

// False means a wrong password or none set; an error means the derivation itself failed, so
// callers can tell the two apart.
Result<bool> derive_and_compare(const VerifyPlan& plan, std::string_view password) {
    // The empty-hash test matters: comparing zero bytes reports equality, so any password would
    // match.
    if (!plan.has_password || plan.hash.empty()) return false;
    // The length comes from the stored hash, so both buffers in the comparison have the same size.
    auto derived = TRY(derive(password, plan.salt, plan.iterations, plan.hash.size()));
    // Compares every byte; the time does not depend on where they differ.
    bool equal = CRYPTO_memcmp(derived.data(), plan.hash.data(), plan.hash.size()) == 0;
    OPENSSL_cleanse(derived.data(), derived.size());
    return equal;
}

Result<bool> verify_password(db::ChatDb& db, std::string_view password) {
    // The plan owns its bytes, so nothing in it refers to the connection once with_conn returns.
    auto plan = TRY(db.with_conn([](db::Connection& conn) { return read_verify_plan(conn); }));
    return derive_and_compare(plan, password);
}

Result<bool> verify_password(db::Connection& conn, std::string_view password) {
    auto plan = TRY(read_verify_plan(conn));
    return derive_and_compare(plan, password);
}

// Refuses while the lock is on, so enabling cannot replace a password in use. With the lock off, a
// hash left from earlier is overwritten and the idle minutes are kept.
Result<AppLockSummary> enable_with_hash(db::Connection& conn, const NewHash& hash) {
    auto record = TRY(stored(conn));
    if (record.enabled) return std::unexpected(CoreError::invalid_setting(key, "App lock is already on."));
    record = with_hash(std::move(record), hash);
    record.enabled = true;
    TRY(save_and_audit(conn, record, "enable_app_lock"));
    return summary_of(record);
}

Result<AppLockSummary> change_to_hash(db::Connection& conn, const NewHash& hash) {
    auto record = TRY(stored(conn));
    if (!record.enabled) return std::unexpected(CoreError::invalid_setting(key, "App lock is off."));
    record = with_hash(std::move(record), hash);
    TRY(save_and_audit(conn, record, "change_app_lock_password"));
    return summary_of(record);
}

Result<AppLockSummary> enable_with_password(db::ChatDb& db, std::string_view password) {
    TRY(check_password_length(password));
    // Refuse early, before the slow derivation, when the lock is already on.
    TRY(db.with_conn([](db::Connection& conn) -> Result<> {
        auto record = TRY(stored(conn));
        if (record.enabled) return std::unexpected(CoreError::invalid_setting(key, "App lock is already on."));
        return {};
    }));
    auto hash = TRY(hash_new_password(password));
    // enable_with_hash reads the record again: if two callers both passed the early check, the
    // second to write is told the lock is already on.
    return db.with_conn_mut([&](db::Connection& conn) { return enable_with_hash(conn, hash); });
}

Result<AppLockSummary> change_password(db::ChatDb& db, std::string_view new_password) {
    TRY(check_password_length(new_password));
    TRY(db.with_conn([](db::Connection& conn) -> Result<> {
        auto record = TRY(stored(conn));
        if (!record.enabled) return std::unexpected(CoreError::invalid_setting(key, "App lock is off."));
        return {};
    }));
    auto hash = TRY(hash_new_password(new_password));
    return db.with_conn_mut([&](db::Connection& conn) { return change_to_hash(conn, hash); });
}

Result<AppLockSummary> enable_with_password(db::Connection& conn, std::string_view password) {
    TRY(check_password_length(password));
    auto record = TRY(stored(conn));
    if (record.enabled) return std::unexpected(CoreError::invalid_setting(key, "App lock is already on."));
    // Runs with the connection held, so other users of it wait for the whole derivation.
    auto hash = TRY(hash_new_password(password));
    return enable_with_hash(conn, hash);
}

Result<AppLockSummary> change_password(db::Connection& conn, std::string_view new_password) {
    TRY(check_password_length(new_password));
    auto record = TRY(stored(conn));
    if (!record.enabled) return std::unexpected(CoreError::invalid_setting(key, "App lock is off."));
    auto hash = TRY(hash_new_password(new_password));
    return change_to_hash(conn, hash);
}

Result<AppLockSummary> disable(db::Connection& conn) {
    auto record = stored(conn);
    if (!record) {
        // Only an invalid-setting error under this record's own key counts as damage. Any other
        // failure is returned, so a read that merely failed does not overwrite a good record with
        // the default.
        auto* invalid = record.error().as<errors::InvalidSetting>();
        if (!invalid || invalid->key != key) return std::unexpected(std::move(record).error());
        record = Stored{};  // damaged: start over from the default, off and without a password
    }
    // A readable record loses only its flag; salt, hash and idle minutes remain. Turning off a
    // lock that is already off succeeds and still adds an audit row.
    record->enabled = false;
    TRY(save_and_audit(conn, *record, "disable_app_lock"));
    return summary_of(*record);
}

// Works whether the lock is on or off, and with no record yet it writes the default with the new
// minutes. Unlike disable, it fails on a damaged record.
Result<AppLockSummary> set_idle_minutes(db::Connection& conn, std::uint32_t minutes) {
    // From one minute to one day. The message below carries its own copies of both limits, so they
    // must change together.
    if (minutes < 1 || minutes > 1440)
        return std::unexpected(CoreError::invalid_setting(
            "app_lock.idleMinutes", fmt::format("Use a number of minutes from {} to {}.", 1, 1440)));
    auto record = TRY(stored(conn));
    record.idle_minutes = minutes;
    TRY(save_and_audit(conn, record, "change_app_lock_idle"));
    return summary_of(record);
}

}  // namespace tolvar::settings::app_lock
