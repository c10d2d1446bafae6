/*
 * Checks the upgrade that runs at start-up and leaves only servers on the person's own network. A
 * test seeds rows in the setting table and keys in the keyring, calls run(), and reads the rows
 * back as raw text. The mark local_only_migrated decides whether a run does anything, so tests
 * delete or damage it between runs. Keys must go before the rest changes: if they cannot be
 * removed, the servers, the default model and the missing mark stay as they were for another try.
 */
#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"
#include "providers/cloud/upgrade.h"

namespace tolvar::providers::cloud {
namespace {

struct Upgrade : CloudFixture {
    void TearDown() override {
        // The keys are removed while the fixture still has its keyring, so before the base
        // TearDown. Removing one that was never set is fine, and the results are ignored.
        for (auto id : {"home", "lab", "far", "plain", "openrouter", "nas", "tail"}) (void)keyring->remove(token_key(id));
        CloudFixture::TearDown();
    }
    // The values are pasted into the SQL text, so they must not contain a single quote.
    void seed(std::string_view providers_json, std::vector<std::pair<std::string, std::string>> extra = {}) {
        exec(fmt::format("INSERT INTO setting (key, value_json, updated_at) VALUES ('cloud_providers', '{}', 't')",
                         providers_json));
        for (const auto& [k, v] : extra)
            exec(fmt::format("INSERT INTO setting (key, value_json, updated_at) VALUES ('{}', '{}', 't')", k, v));
    }
    std::string setting(std::string_view key) {
        auto v = conn([&](db::Connection& c) -> Result<std::string> {
            auto got = c.query_value<std::string>("SELECT value_json FROM setting WHERE key = ?1", key);
            if (!got) return std::unexpected(CoreError(got.error()));
            return got->value_or("<none>");
        });
        return v ? *v : "<error>";
    }
    // local is the model the default moves to; nullopt stands for a device that has none.
    Result<> run(secrets::SecretStore* store, std::optional<std::string> local = "local/m") {
        return upgrade::run_on_start(*db, store, *registry, local);
    }
};

// Doubled braces print as single ones. Tests compare the stored text exactly, so the order of the
// members matters.
std::string stored_entry(std::string id, std::string url) {
    return fmt::format(R"({{"id":"{}","label":"{}","baseUrl":"{}","models":["m"],"enabled":true,"addedMs":1}})", id, id, url);
}

TEST_F(Upgrade, KeepsOwnNetworkServersDeletesEveryKeyAndMovesTheDefault) {
    const std::string kept = "[" + stored_entry("home", "http://192.168.1.20") + "," + stored_entry("lab", "https://10.0.0.7") + "," +
                             stored_entry("nas", "http://nas.local") + "," + stored_entry("tail", "https://100.64.3.4") + "]";
    // Drops the closing bracket of kept to append two public servers, so the upgrade must cut the
    // list back to exactly kept.
    const std::string all = kept.substr(0, kept.size() - 1) + "," + stored_entry("far", "https://chat.example.com") + "," +
                            stored_entry("plain", "http://example.org") + "]";
    seed(all, {{"default_model", R"("cloud:openrouter/big")"}, {"cloud_profile_ok", R"(["far"])"}, {"local_only", "false"}});
    // lab is a server that stays and openrouter has no entry in the list, yet both must lose their
    // keys.
    for (auto id : {"lab", "far", "openrouter"}) ASSERT_TRUE(keyring->set(token_key(id), "old-key"));
    // Registers the public server as already running, so the upgrade has to take it out of the
    // registry as well as out of the settings.
    registry->register_provider(*CloudProvider::make(*tolvar::cloud::read_provider_config(*json::parse(stored_entry("far", "https://chat.example.com"))), shared_gated));

    ASSERT_TRUE(run(keyring.get()));
    EXPECT_EQ(setting("cloud_providers"), kept);
    for (auto id : {"lab", "far", "openrouter"}) EXPECT_EQ(keyring->get(token_key(id)).value(), std::nullopt) << id;
    EXPECT_EQ(setting("default_model"), R"("local/m")");
    EXPECT_EQ(setting("cloud_profile_ok"), "<none>");
    EXPECT_EQ(setting("local_only"), "<none>");
    EXPECT_EQ(setting("local_only_migrated"), "true");
    EXPECT_EQ(setting("local_only_keys_left"), "[]");
    EXPECT_EQ(setting("local_only_notice"), "true");
    EXPECT_FALSE(registry->get("cloud:far"));

    // Completed once: a public server added behind its back stays.
    exec("UPDATE setting SET value_json = '[" + stored_entry("far", "https://chat.example.com") + "]' WHERE key = 'cloud_providers'");
    // With the notice gone, a second pass that did any work would show by writing it again.
    exec("DELETE FROM setting WHERE key = 'local_only_notice'");
    ASSERT_TRUE(run(keyring.get()));
    EXPECT_EQ(setting("cloud_providers"), "[" + stored_entry("far", "https://chat.example.com") + "]");
    EXPECT_EQ(setting("local_only_notice"), "<none>");
}

TEST_F(Upgrade, NothingToDoLeavesNoNoticeAndLocalOnlyAloneLeavesOne) {
    ASSERT_TRUE(run(keyring.get(), std::nullopt));
    EXPECT_EQ(setting("cloud_providers"), "<none>");
    EXPECT_EQ(setting("local_only_migrated"), "true");
    EXPECT_EQ(setting("local_only_notice"), "<none>");

    // Without its mark the upgrade runs in full again, this time with an old local_only row to
    // find.
    exec("DELETE FROM setting WHERE key = 'local_only_migrated'");
    exec("INSERT INTO setting (key, value_json, updated_at) VALUES ('local_only', 'true', 't')");
    exec(R"(INSERT INTO setting (key, value_json, updated_at) VALUES ('default_model', '"cloud:gemini/pro"', 't'))");
    ASSERT_TRUE(run(keyring.get(), std::nullopt));
    EXPECT_EQ(setting("local_only_notice"), "true");
    EXPECT_EQ(setting("default_model"), "<none>") << "no local model to move to";
}

// The mark only the upgrade writes, damaged after it ran, never runs it
// again: the person's local-only choice made since stays on.
TEST_F(Upgrade, ADamagedMarkLeavesLocalOnlyAsThePersonSetIt) {
    ASSERT_TRUE(run(keyring.get(), std::nullopt));
    exec("INSERT INTO setting (key, value_json, updated_at) VALUES ('local_only', 'true', 't')");
    // Broken JSON, a string, a number and a blob: the row still exists in each case, and that must
    // be enough to count as done.
    for (std::string damage : {"'not json{'", "'\"true\"'", "'1'", "X'74727565'"}) {
        SCOPED_TRACE(damage);
        exec("UPDATE setting SET value_json = " + damage + " WHERE key = 'local_only_migrated'");
        (void)run(keyring.get(), std::nullopt);  // start-up goes on whatever it answers
        EXPECT_EQ(setting("local_only"), "true");
        EXPECT_EQ(setting("local_only_notice"), "<none>");
    }
}

TEST_F(Upgrade, AFailingSecretStoreLeavesEverythingForTheNextStart) {
    seed("[" + stored_entry("far", "https://chat.example.com") + "]", {{"default_model", R"("cloud:far/m")"}});
    secrets::KeychainSecretStore refusing("");  // the keychain refuses a store without a service name
    // The run reports success although no key could be removed, so start-up is not held up by the
    // keychain.
    ASSERT_TRUE(run(&refusing));
    const std::string left = setting("local_only_keys_left");
    // The list starts with the id of the stored server and goes on with built-in ones; only its
    // beginning is compared.
    EXPECT_TRUE(left.starts_with(R"(["far","openai","anthropic")")) << left;
    EXPECT_EQ(setting("local_only_migrated"), "<none>");
    EXPECT_EQ(setting("cloud_providers"), "[" + stored_entry("far", "https://chat.example.com") + "]");
    EXPECT_EQ(setting("default_model"), R"("cloud:far/m")");

    // The same data with a working store now completes, which shows that the failed run lost
    // nothing it needed.
    ASSERT_TRUE(run(keyring.get()));
    EXPECT_EQ(setting("local_only_migrated"), "true");
    EXPECT_EQ(setting("local_only_keys_left"), "[]");
    EXPECT_EQ(setting("cloud_providers"), "[]");
    EXPECT_EQ(setting("default_model"), R"("local/m")");
}

}  // namespace
}  // namespace tolvar::providers::cloud
