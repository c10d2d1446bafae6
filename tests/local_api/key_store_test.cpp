// Local keys on a real migrated store: what is kept of a secret, the limits,
// revoking and checking.
#include <gtest/gtest.h>

#include "local_api/key_store.h"
#include "memory/records.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

using local_api::ApiScope;
using local_api::KeyStore;

// Each test builds its own migrated database in a temporary directory, drives the key store
// through create, list, verify and revoke, and then checks both what those calls return and what
// the tables hold. The SQL checks run on the connection the store was built with, so they see its
// rows directly. Members are built in the order declared and destroyed in reverse: the store needs
// the connection, and the connection needs the directory that holds its file.
struct Keys {
    TempDir dir;
    db::Connection conn = open_migrated_store(dir.path() / "store.db");
    KeyStore store{conn};

    // A query that yields no value counts as -1, which no expected count equals, so it cannot pass
    // for an empty table.
    std::int64_t count(const std::string& sql) { return conn.query_value<std::int64_t>(sql)->value_or(-1); }
};

// An unexpected success is recorded as a failure and gives a null value, because a success has no
// error to read. The caller's comparisons then still run.
json::Value refusal(const Result<local_api::NewKey>& made) {
    EXPECT_FALSE(made);
    return made ? json::Value() : made.error().to_json();
}

TEST(KeyStore, KeepsOnlyTheDigestAndPrefixAndChecksTheExactSecret) {
    Keys k;
    // The padded name and the repeated scope are deliberate: the name must come back trimmed, and
    // chat must be kept once, at its first place.
    auto made = k.store.create("  cli  ", {ApiScope::chat, ApiScope::chat, ApiScope::memory_read}, 1000);
    ASSERT_TRUE(made) << made.error().message();
    const std::string secret = made->secret;
    // 68 is the 4 characters of "tlv-" plus 64 hex digits. The digit search below starts at index
    // 4 to pass over that prefix.
    ASSERT_EQ(secret.size(), 68u);
    EXPECT_TRUE(secret.starts_with("tlv-"));
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    EXPECT_EQ(made->key.name, "cli");
    EXPECT_EQ(made->key.prefix, secret.substr(0, 12));
    EXPECT_EQ(made->key.scopes, (std::vector{ApiScope::chat, ApiScope::memory_read}));

    // The table holds the digest and the prefix; the secret is nowhere in it.
    auto stored = k.conn.query_value<std::string>("SELECT key_hash || '|' || prefix || '|' || scopes FROM local_api_key");
    EXPECT_EQ(**stored, memory::sha256_hex(secret) + "|" + secret.substr(0, 12) + "|[\"chat\",\"memory:read\"]");
    // The stored prefix rightly holds the first 8 digits, so the search is for the first 20: a
    // match would mean that more of the secret was kept than the prefix shows.
    EXPECT_EQ(k.count(fmt::format("SELECT count(*) FROM local_api_key WHERE instr(key_hash || prefix || name || scopes, "
                                  "'{}') > 0",
                                  secret.substr(4, 20))),
              0);
    EXPECT_EQ(k.store.list()->front().last_used_ms, std::nullopt);

    // A near miss is a successful call with an empty answer, not an error, hence the outer
    // dereference. None of them may move the last use, which is read again after the loop.
    for (const std::string& wrong : {secret + " ", secret.substr(0, 12), std::string("Bearer ") + secret, std::string()})
        EXPECT_EQ(*k.store.verify(wrong, 2000), std::nullopt) << wrong;
    EXPECT_EQ(k.store.list()->front().last_used_ms, std::nullopt);
    auto checked = k.store.verify(secret, 2000);
    ASSERT_TRUE(checked && *checked);
    // The key returned already carries the time of this very check, and the list read next shows
    // that it was stored too.
    EXPECT_EQ((*checked)->last_used_ms, 2000);
    EXPECT_EQ(k.store.list()->front().last_used_ms, 2000);

    // A second key has a secret of its own.
    auto other = k.store.create("other", {ApiScope::chat}, 1000);
    EXPECT_NE(other->secret, secret);
    // Equal times list in id order after any newer key.
    auto newer = k.store.create("newer", {ApiScope::chat}, 3000);
    // Creation times are 1000, 1000 and 3000. The two equal ones are compared by id, not by name,
    // since the tie is broken by id.
    auto listed = *k.store.list();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].name, "newer");
    EXPECT_LT(listed[1].id, listed[2].id);
    EXPECT_EQ(to_json(listed[0]).dump(),
              fmt::format(R"({{"id":"{}","name":"newer","scopes":["chat"],"prefix":"{}","createdMs":3000,"lastUsedMs":null}})",
                          newer->key.id, newer->key.prefix));
}

TEST(KeyStore, RefusesBadNamesScopesAndTheTwentyFirstKey) {
    Keys k;
    const std::string sixty(60, 'n');
    // 62 characters are passed, but the outer spaces are trimmed before the limit of 60 applies.
    EXPECT_TRUE(k.store.create(" " + sixty + " ", {ApiScope::chat}, 1));
    // 60 characters of two bytes each are still 60 characters.
    std::string wide;
    for (int i = 0; i < 60; ++i) wide += "é";
    EXPECT_TRUE(k.store.create(wide, {ApiScope::chat}, 1));
    // A family emoji's joiners make one picture, not hidden text.
    EXPECT_TRUE(k.store.create("Home \U0001F468\u200d\U0001F469\u200d\U0001F467", {ApiScope::chat}, 1));
    // So do a subdivision flag's tags and a keycap's selector.
    EXPECT_TRUE(k.store.create("Glasgow \U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F 1\uFE0F\u20E3",
                               {ApiScope::chat}, 1));
    struct Case {
        std::string name;
        std::vector<ApiScope> scopes;
        std::string key, reason;
    };
    // The joiner accepted in the family emoji above is refused between plain letters, so the rule
    // depends on a character's neighbours. The blank name includes a no-break space, which must be
    // trimmed as well.
    for (const auto& c : std::vector<Case>{
             {sixty + "n", {ApiScope::chat}, "name", "a key name is at most 60 characters"},
             {" \t\u00a0", {ApiScope::chat}, "name", "a key needs a name"},
             {"Evil\u202eName", {ApiScope::chat}, "name", "a key name cannot hold a control, direction or zero-width character"},
             {"Ann\u200dMarie", {ApiScope::chat}, "name", "a key name cannot hold a control, direction or zero-width character"},
             {"Bell\a", {ApiScope::chat}, "name", "a key name cannot hold a control, direction or zero-width character"},
             {"In\u200bvisible", {ApiScope::chat}, "name", "a key name cannot hold a control, direction or zero-width character"},
             // Judged by what each character is, whatever its script: a format
             // character, a default-ignorable, a noncharacter, one not assigned.
             {"Mongol\u180Eian", {ApiScope::chat}, "name", "a key name cannot hold a control, direction or zero-width character"},
             {"Num\u0600ber", {ApiScope::chat}, "name", "a key name cannot hold a control, direction or zero-width character"},
             {"Kaithi\U000110BD", {ApiScope::chat}, "name", "a key name cannot hold a control, direction or zero-width character"},
             {"Not\uFFFE", {ApiScope::chat}, "name", "a key name cannot hold a control, direction or zero-width character"},
             {"Va\U000E0100r", {ApiScope::chat}, "name", "a key name cannot hold a control, direction or zero-width character"},
             {"x", {ApiScope::memory_read}, "scopes", "every key can chat"},
             {"x", {}, "scopes", "every key can chat"},
         }) {
        auto j = refusal(k.store.create(c.name, c.scopes, 1));
        EXPECT_EQ(j["key"], c.key) << c.name;
        EXPECT_EQ(j["reason"], c.reason) << c.name;
    }
    auto order = k.store.create("order", {ApiScope::memory_read, ApiScope::chat}, 1);
    EXPECT_EQ(order->key.scopes, (std::vector{ApiScope::memory_read, ApiScope::chat}));
    // Four names were accepted above and "order" is the fifth key, so i from 5 to 19 adds 15 and
    // makes 20. A refused creation that left a row would fill the store early and stop the test
    // here.
    for (int i = 5; i < 20; ++i) ASSERT_TRUE(k.store.create(fmt::format("k{}", i), {ApiScope::chat}, 1));
    auto full = refusal(k.store.create("twenty-one", {ApiScope::chat}, 1));
    EXPECT_EQ(full["reason"], "20 keys is the most Tolvar keeps; revoke one first");
    EXPECT_EQ(k.count("SELECT count(*) FROM local_api_key"), 20);

    EXPECT_TRUE(*k.store.revoke(order->key.id));
    // Revoking a key that is already gone succeeds with false and writes no second audit row, as
    // the count of 1 below shows.
    EXPECT_FALSE(*k.store.revoke(order->key.id));
    EXPECT_EQ(k.count("SELECT count(*) FROM audit_event WHERE action = 'revoke_local_api_key'"), 1);
    EXPECT_EQ(*k.store.verify(order->secret, 5), std::nullopt);
    // The limit counts keys now held, not keys ever made, so one revocation frees one place.
    EXPECT_TRUE(k.store.create("after revoke", {ApiScope::chat}, 1));
    // 20 creations and the one after the revocation make 21; the refused ones leave no audit row.
    EXPECT_EQ(k.count("SELECT count(*) FROM audit_event WHERE action = 'create_local_api_key' AND "
                      "entity_type = 'local_api_key' AND actor = 'user'"),
              21);
}

TEST(KeyStore, AKeyWhoseAuditRowFailsIsNotKept) {
    Keys k;
    // A temporary trigger belongs to the connection that made it, so this works only because the
    // store shares that connection. ABORT undoes just the failing statement, so a key row inserted
    // earlier would remain unless create undid it as well.
    ASSERT_TRUE(k.conn.exec("CREATE TEMP TRIGGER no_audit BEFORE INSERT ON audit_event BEGIN SELECT RAISE(ABORT, "
                            "'audit refused'); END"));
    auto made = k.store.create("cli", {ApiScope::chat}, 1);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().to_json()["kind"], "storage_failure");
    EXPECT_EQ(k.count("SELECT count(*) FROM local_api_key"), 0);
}

TEST(KeyStore, StoredScopesAreReadLeniently) {
    Keys k;
    auto made = k.store.create("cli", {ApiScope::chat}, 1);
    // Each pair is the stored text and the number of scopes expected back. An unknown name is
    // dropped while its known neighbour stays, and text that is not a JSON array gives no scopes,
    // yet the key is still listed.
    for (const auto& [text, names] : std::vector<std::pair<std::string, std::size_t>>{
             {R"(["chat","admin"])", 1}, {"not json", 0}, {R"({"chat":1})", 0}, {R"(["memory:read","chat"])", 2}}) {
        // No WHERE is needed, as the table holds a single key.
        ASSERT_TRUE(k.conn.execute("UPDATE local_api_key SET scopes = ?1", text));
        EXPECT_EQ(k.store.list()->front().scopes.size(), names) << text;
    }
}

}  // namespace
}  // namespace tolvar::testing
