// The secret store on a real Secret Service (gnome-keyring, started by
// scripts/with-keyring.sh inside dbus-run-session). Each test uses services
// of its own, so parallel tests never see each other's items.
#include <gtest/gtest.h>

#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "at_rest/at_rest.h"
#include "secrets/store.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tolvar::secrets;
using tolvar::testing::TempDir;

namespace {

std::string unique_service(const char* what) {
    std::random_device rd;
    return "app.tolvar.test." + std::string(what) + "." + std::to_string(getpid()) + "." + std::to_string(rd());
}

class Keychain : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                     "no D-Bus session: run under dbus-run-session -- scripts/with-keyring.sh");
        ASSERT_TRUE(KeychainSecretStore("probe").available())
            << "a D-Bus session without a Secret Service: start it with scripts/with-keyring.sh";
    }
};

std::string self() { return fs::read_symlink("/proc/self/exe").string(); }
std::string source(const char* rel) { return (fs::path(TOLVAR_SOURCE_DIR) / rel).string(); }

// Runs one child test of this program through the shell and answers its output.
std::string run_child(const std::string& command, int& status) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    if (!pipe) {
        status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    status = pclose(pipe);
    return out;
}

// The child ran its one test, passed it and skipped nothing.
void expect_child_passed(int status, const std::string& out) {
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[       OK ] "), std::string::npos) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
    EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

}  // namespace

TEST_F(Keychain, ItemsOfOneService) {
    KeychainSecretStore store(unique_service("basic"));
    EXPECT_TRUE(store.available());
    EXPECT_FALSE(store.get("provider-key:abc").value().has_value());
    EXPECT_TRUE(store.remove("provider-key:abc"));
    EXPECT_EQ(store.get_quiet("provider-key:abc")->kind, QuietRead::Kind::Missing);
    ASSERT_TRUE(store.set("provider-key:abc", "sk-first"));
    ASSERT_TRUE(store.set("provider-key:abc", "sk-second ünïcode"));
    EXPECT_EQ(store.get("provider-key:abc").value(), "sk-second ünïcode");
    auto quiet = store.get_quiet("provider-key:abc");
    ASSERT_EQ(quiet->kind, QuietRead::Kind::Found);
    EXPECT_EQ(quiet->value, "sk-second ünïcode");
    // Another service's item of the same name is another item.
    KeychainSecretStore other(unique_service("other"));
    EXPECT_FALSE(other.get("provider-key:abc").value().has_value());
    EXPECT_TRUE(store.remove("provider-key:abc"));
    EXPECT_FALSE(store.get("provider-key:abc").value().has_value());
    EXPECT_TRUE(store.can_list());
    EXPECT_TRUE(store.list()->empty());
    EXPECT_EQ(store.set("", "x").error(), "the keychain refused the secret");
    EXPECT_EQ(KeychainSecretStore("").get("x").error(), "the keychain refused the secret");
}

TEST_F(Keychain, ListingNamesOnlyTheAppsOwnItemsOfItsService) {
    const std::string service = unique_service("list");
    KeychainSecretStore store(service);
    KeychainSecretStore other(unique_service("list-other"));
    ASSERT_TRUE(store.set("provider-key:a", "1"));
    ASSERT_TRUE(store.set("at-rest-key", "2"));
    ASSERT_TRUE(other.set("provider-key:b", "3"));
    // Another program's item with the same attributes but not the app's schema.
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_sync(SECRET_SCHEMA_COMPAT_NETWORK, SECRET_COLLECTION_DEFAULT, "foreign", "x",
                                           nullptr, &error, "server", service.c_str(), nullptr));
    ASSERT_EQ(error, nullptr);
    EXPECT_EQ(store.list().value(), (std::vector<std::string>{"at-rest-key", "provider-key:a"}));
    MigratingStore both(std::make_shared<KeychainSecretStore>(service), std::make_shared<KeychainSecretStore>(
                                                                            unique_service("list-none")));
    EXPECT_EQ(both.list().value(), (std::vector<std::string>{"at-rest-key", "provider-key:a"}));
    for (auto* s : {&store, &other}) {
        const auto names = s->list().value();
        for (const auto& name : names) EXPECT_TRUE(s->remove(name));
        EXPECT_TRUE(s->list()->empty());
    }
    secret_password_clear_sync(SECRET_SCHEMA_COMPAT_NETWORK, nullptr, nullptr, "server", service.c_str(), nullptr);
}

TEST_F(Keychain, EntriesOfTheOldServiceMoveOnFirstRead) {
    auto current = std::make_shared<KeychainSecretStore>(unique_service("current"));
    auto old = std::make_shared<KeychainSecretStore>(unique_service("old"));
    MigratingStore store(current, old);
    ASSERT_TRUE(old->set("provider-key:only-old", "old value"));
    EXPECT_EQ(store.get("provider-key:only-old").value(), "old value");
    EXPECT_EQ(current->get("provider-key:only-old").value(), "old value");
    EXPECT_FALSE(old->get("provider-key:only-old").value().has_value());
    EXPECT_EQ(store.get("provider-key:only-old").value(), "old value");

    // A quiet read moves too.
    ASSERT_TRUE(old->set("provider-key:quiet", "quiet value"));
    auto quiet = store.get_quiet("provider-key:quiet");
    ASSERT_EQ(quiet->kind, QuietRead::Kind::Found);
    EXPECT_EQ(quiet->value, "quiet value");
    EXPECT_FALSE(old->get("provider-key:quiet").value().has_value());

    // In both: the current value wins, reads leave the old one; delete takes both.
    ASSERT_TRUE(current->set("provider-key:both", "new"));
    ASSERT_TRUE(old->set("provider-key:both", "stale"));
    EXPECT_EQ(store.get("provider-key:both").value(), "new");
    EXPECT_EQ(old->get("provider-key:both").value(), "stale");
    EXPECT_TRUE(store.remove("provider-key:both"));
    EXPECT_FALSE(current->get("provider-key:both").value().has_value());
    EXPECT_FALSE(old->get("provider-key:both").value().has_value());
    for (auto* s : {current.get(), old.get()})
        for (const char* n : {"provider-key:only-old", "provider-key:quiet"}) s->remove(n);
}

TEST_F(Keychain, PrepareKeepsItsKeyInTheSecretService) {
    TempDir dir;
    auto current = std::make_shared<KeychainSecretStore>(unique_service("current"));
    auto old = std::make_shared<KeychainSecretStore>(unique_service("old"));
    MigratingStore store(current, old);
    // The key was kept under the older service only: the first read moves it.
    const std::string key(64, 'd');
    ASSERT_TRUE(old->set("at-rest-key", key));
    auto prepared = tolvar::at_rest::prepare(tolvar::inference::DataPaths::under(dir.path()), store);
    ASSERT_TRUE(prepared) << prepared.error().debug();
    EXPECT_EQ(*prepared, key);
    EXPECT_EQ(current->get("at-rest-key").value(), key);
    EXPECT_FALSE(old->get("at-rest-key").value().has_value());
    // Deleted from the keychain while the store is encrypted: missing key.
    auto conn = tolvar::at_rest::open_db_keyed(dir / "tolvar.sqlite3");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("PRAGMA key = 'x''" + key + "'''; CREATE TABLE t(x)"));
    conn->close();
    ASSERT_TRUE(store.remove("at-rest-key"));
    auto missing = tolvar::at_rest::prepare(tolvar::inference::DataPaths::under(dir.path()), store);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().as_schema_outcome().code, "at_rest_missing_key");
    tolvar::at_rest::remember_key(std::nullopt);
}

// Locking changes the whole keyring, so it runs in a child with a Secret
// Service of its own.
TEST(KeychainLocked, QuietReadsOfALockedCollectionNeedThePrompt) {
    TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "no D-Bus session: run under dbus-run-session");
    int status = 0;
    auto out = run_child("TOLVAR_TEST_LOCKED_CHILD=1 timeout 60 dbus-run-session -- '" + source("scripts/with-keyring.sh") +
                             "' '" + self() + "' --gtest_filter=KeychainLockedChild.Run",
                         status);
    expect_child_passed(status, out);
    EXPECT_NE(out.find("locked: the quiet read needs the prompt"), std::string::npos) << out;
}

TEST(KeychainLockedChild, Run) {
    if (!std::getenv("TOLVAR_TEST_LOCKED_CHILD")) GTEST_SKIP() << "only run by KeychainLocked";
    auto store = std::make_shared<KeychainSecretStore>(std::string(current_service));
    ASSERT_TRUE(store->available());
    const std::string key(64, 'b');
    ASSERT_TRUE(store->set("at-rest-key", key));
    TempDir dir;
    {
        auto conn = tolvar::db::Connection::open((dir / "tolvar.sqlite3").string(),
                                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(conn->exec("PRAGMA key = 'x''" + key + "'''; CREATE TABLE t(x)"));
    }
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_TRUE(service);
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(collection);
    GList* objects = g_list_append(nullptr, collection);
    ASSERT_GT(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 0);
    g_list_free(objects);
    ASSERT_TRUE(secret_collection_get_locked(collection));

    EXPECT_EQ(store->get_quiet("at-rest-key")->kind, QuietRead::Kind::NeedsPrompt);
    MigratingStore migrating(store, std::make_shared<KeychainSecretStore>(std::string(old_service)));
    auto prepared = tolvar::at_rest::prepare(tolvar::inference::DataPaths::under(dir.path()), migrating);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().as_schema_outcome().code, "at_rest_key_needs_prompt");
    std::printf("locked: the quiet read needs the prompt\n");
    g_object_unref(collection);
    g_object_unref(service);
}

TEST(KeychainUnreachable, NoSecretServiceMeansNoKeychain) {
    int status = 0;
    auto out = run_child("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus TOLVAR_TEST_UNREACHABLE_CHILD=1 '" +
                             self() + "' --gtest_filter=KeychainUnreachableChild.Run",
                         status);
    expect_child_passed(status, out);
    EXPECT_NE(out.find("unreachable: no keychain"), std::string::npos) << out;
}

TEST(KeychainUnreachableChild, Run) {
    if (!std::getenv("TOLVAR_TEST_UNREACHABLE_CHILD")) GTEST_SKIP() << "only run by KeychainUnreachable";
    auto store = migrating_store();
    EXPECT_FALSE(store->available());
    EXPECT_EQ(store->get_quiet("at-rest-key")->kind, QuietRead::Kind::NeedsPrompt);
    TempDir dir;
    auto prepared = tolvar::at_rest::prepare(tolvar::inference::DataPaths::under(dir.path()), *store);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().as_schema_outcome().code, "at_rest_no_keychain");
    EXPECT_FALSE(tolvar::at_rest::current_db_key().has_value());
    std::printf("unreachable: no keychain\n");
}
