#include <cstdio>
#include <gtest/gtest.h>

#include "db/chat_db.h"
#include "settings/app_lock.h"
#include "settings/fixture.h"
#include "settings/storage_protection.h"
#include "settings/store.h"

namespace tolvar::settings {
namespace {

using testing::SettingsTest;
namespace lock = app_lock;

std::int64_t lock_audits(SettingsTest& t, db::Connection& conn, std::string_view action) {
    auto n = conn.query_value<std::int64_t>(
        "SELECT count(*) FROM audit_event WHERE actor = 'user' AND entity_type = 'settings' AND entity_id = 'app_lock' "
        "AND action = ?1",
        action);
    (void)t;
    return n && *n ? **n : -1;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    pclose(pipe);
    return out;
}

TEST_F(SettingsTest, EnabledPasswordHashIsStandardPbkdf2) {
    ASSERT_TRUE(lock::enable_with_password(conn, "password1"));
    auto record = *lock::stored(conn);
    ASSERT_TRUE(record.salt_hex && record.hash_hex);
    ASSERT_EQ(record.salt_hex->size(), 32u);
    ASSERT_EQ(record.hash_hex->size(), 64u);
    EXPECT_EQ(record.iterations, 600000u);
    for (char c : *record.salt_hex + *record.hash_hex) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c));
    auto out = run("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:password1 -kdfopt hexsalt:" +
                   *record.salt_hex + " -kdfopt iter:600000 PBKDF2");
    std::string hex;
    for (char c : out)
        if (std::isxdigit(c)) hex += static_cast<char>(std::tolower(c));
    EXPECT_EQ(hex, *record.hash_hex) << out;
}

TEST_F(SettingsTest, AppLockLifecycleAndAuditRows) {
    db::ChatDb db(std::move(conn));
    auto in = [&](auto f) { return db.with_conn(f); };
    EXPECT_FALSE(*lock::verify_password(db, "anything1"));
    // Each refusal is checked to be one before its error is read, so a rule
    // that lets a password through fails here instead of crashing the run.
    struct Refusal {
        std::string password, reason;
    };
    const Refusal refusals[] = {
        {"", "Use at least 8 characters."},
        {"1234567", "Use at least 8 characters."},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "Use at least 8 characters."},  // 14 bytes, 7 characters
        {std::string(257, 'x'), "Use 256 characters or fewer."},
        {std::string(256, 'x') + "\u00e9", "Use 256 characters or fewer."},
    };
    for (const auto& c : refusals) {
        auto r = lock::check_password_length(c.password);
        ASSERT_FALSE(r) << c.password.size() << " bytes";
        EXPECT_EQ(r.error(), CoreError::invalid_setting("app_lock.password", c.reason)) << c.password.size() << " bytes";
    }
    EXPECT_TRUE(lock::check_password_length("12345678"));
    EXPECT_TRUE(lock::check_password_length(std::string(256, 'x')));
    EXPECT_TRUE(lock::check_password_length("\U0001F600\U0001F600\U0001F600\U0001F600\u00e9\u00e9\u00e9\u00e9"));

    auto on = lock::enable_with_password(db, "first-pass");
    ASSERT_TRUE(on);
    EXPECT_EQ(*on, (lock::AppLockSummary{true, true, 5}));
    auto again = lock::enable_with_password(db, "second-pass");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), CoreError::invalid_setting("app_lock", "App lock is already on."));
    EXPECT_TRUE(*lock::verify_password(db, "first-pass"));
    EXPECT_FALSE(*lock::verify_password(db, "first-pasS"));

    ASSERT_TRUE(in([](db::Connection& c) { return lock::disable(c); }));
    EXPECT_TRUE(*lock::verify_password(db, "first-pass"));  // the kept password still verifies
    auto off_change = lock::change_password(db, "another-pass");
    ASSERT_FALSE(off_change);
    EXPECT_EQ(off_change.error(), CoreError::invalid_setting("app_lock", "App lock is off."));
    ASSERT_TRUE(lock::enable_with_password(db, "second-pass"));
    EXPECT_FALSE(*lock::verify_password(db, "first-pass"));
    ASSERT_TRUE(lock::change_password(db, "third-pass"));

    for (std::uint32_t bad : {0u, 1441u}) {
        auto r = in([bad](db::Connection& c) { return lock::set_idle_minutes(c, bad); });
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), CoreError::invalid_setting("app_lock.idleMinutes", "Use a number of minutes from 1 to 1440."));
    }
    EXPECT_EQ(in([](db::Connection& c) { return lock::set_idle_minutes(c, 1440); })->idle_minutes, 1440u);

    ASSERT_TRUE(in([&](db::Connection& c) -> Result<> {
        EXPECT_EQ(lock_audits(*this, c, "enable_app_lock"), 2);
        EXPECT_EQ(lock_audits(*this, c, "disable_app_lock"), 1);
        EXPECT_EQ(lock_audits(*this, c, "change_app_lock_password"), 1);
        EXPECT_EQ(lock_audits(*this, c, "change_app_lock_idle"), 1);
        EXPECT_EQ(*c.query_value<std::int64_t>("SELECT count(*) FROM audit_event"), 5);
        return {};
    }));
}

TEST_F(SettingsTest, DamagedRecordsFailVerificationButCanBeTurnedOff) {
    SettingsStore s(conn);
    auto record_with = [](std::string salt, std::string hash, std::uint32_t iterations) {
        return json::dump(lock::to_json(lock::Stored{true, 5, salt, hash, iterations}));
    };
    struct Case {
        std::string record, reason;
    };
    const Case cases[] = {
        {record_with("abc", "00", 1000), "the stored value cannot be read: the salt is not hex"},
        {record_with("00", "zz", 1000), "the stored value cannot be read: the hash is not hex"},
        {record_with("00", "00", 0), "the stored value cannot be read: the iteration count is zero"},
        {record_with("00", "00", 4000000000u), "the stored value cannot be read: the iteration count is too large"},
    };
    for (const auto& c : cases) {
        put_raw("app_lock", c.record);
        auto r = lock::verify_password(conn, "password1");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), CoreError::invalid_setting("app_lock", c.reason));
    }

    // A record with no hash, or missing its salt or its count, verifies no
    // password (the empty one included) and still reads as locked.
    for (const char* record : {R"({"enabled":true,"idleMinutes":5,"saltHex":"0102","hashHex":"","iterations":1000})",
                               R"({"enabled":true,"idleMinutes":5,"saltHex":null,"hashHex":"00ff","iterations":1000})",
                               R"({"enabled":true,"idleMinutes":5,"hashHex":"00ff","iterations":1000})",
                               R"({"enabled":true,"idleMinutes":5,"saltHex":"0102","hashHex":"00ff"})"}) {
        put_raw("app_lock", record);
        for (const char* password : {"", "password1", "0102"}) {
            auto r = lock::verify_password(conn, password);
            EXPECT_FALSE(r && *r) << record << " verified \"" << password << "\"";
        }
        auto read = lock::stored(conn);
        EXPECT_TRUE(!read || read->enabled) << record;
    }

    // Another iteration count still verifies; the next change stores 600000.
    std::uint8_t salt[2] = {1, 2};
    auto hash = *lock::derive("password1", salt, 1000, 32);
    std::string hex;
    for (auto b : hash) hex += fmt::format("{:02x}", b);
    put_raw("app_lock", record_with("0102", hex, 1000));
    EXPECT_TRUE(*lock::verify_password(conn, "password1"));
    ASSERT_TRUE(lock::change_password(conn, "password2"));
    EXPECT_EQ(lock::stored(conn)->iterations, 600000u);

    put_raw("app_lock", R"({"enabled":true})");
    EXPECT_FALSE(lock::stored(conn));
    EXPECT_FALSE(lock::enable_with_password(conn, "password1"));
    auto off = lock::disable(conn);
    ASSERT_TRUE(off) << off.error().message();
    EXPECT_EQ(*off, (lock::AppLockSummary{false, false, 5}));
    EXPECT_EQ(*lock::stored(conn), lock::Stored{});
}

TEST_F(SettingsTest, ChangeAndItsAuditRowLandTogether) {
    ASSERT_TRUE(conn.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON audit_event BEGIN SELECT RAISE(ABORT, 'no audit'); END;"));
    EXPECT_FALSE(lock::set_idle_minutes(conn, 9));
    EXPECT_FALSE(raw("app_lock"));
    EXPECT_FALSE(set_storage_protection_enabled(conn, true));
    EXPECT_EQ(count("SELECT count(*) FROM storage_protection_setting"), 0);
    ASSERT_TRUE(conn.exec("DROP TRIGGER refuse"));
    EXPECT_TRUE(lock::set_idle_minutes(conn, 9));
}

TEST_F(SettingsTest, StorageProtectionSwitch) {
    EXPECT_FALSE(*storage_protection_enabled(conn));
    EXPECT_TRUE(*set_storage_protection_enabled(conn, true));
    EXPECT_TRUE(*set_storage_protection_enabled(conn, true));
    EXPECT_TRUE(*storage_protection_enabled(conn));
    EXPECT_FALSE(*set_storage_protection_enabled(conn, false));
    EXPECT_FALSE(*storage_protection_enabled(conn));
    EXPECT_EQ(count("SELECT count(*) FROM storage_protection_setting WHERE id = 1 AND enabled = 0"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM audit_event WHERE action = 'enable_storage_protection' AND entity_id = "
                    "'storage_protection' AND entity_type = 'settings' AND actor = 'user'"),
              2);
    EXPECT_EQ(count("SELECT count(*) FROM audit_event WHERE action = 'disable_storage_protection'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM audit_event WHERE id GLOB "
                    "'[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-4"
                    "[0-9a-f][0-9a-f][0-9a-f]-[89ab][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-"
                    "f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]'"),
              3);
}

}  // namespace
}  // namespace tolvar::settings
