// The store's own opener on top of the encrypting VFS: a keyed store is
// ciphertext on disk, and a wrong key is an open failure, never damage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "at_rest/at_rest.h"
#include "schema/open.h"
#include "support/temp_dir.h"

using tolvar::testing::read_file;
using tolvar::testing::TempDir;

TEST(StoreWiring, OpenWithKeyWritesCiphertextAndRefusesAWrongKey) {
    TempDir dir;
    auto path = dir / "tolvar.sqlite3";
    const std::string key(64, '5'), wrong(64, '6');
    {
        auto conn = tolvar::schema::open_with_key(path, key);
        ASSERT_TRUE(conn) << conn.error().message();
        ASSERT_TRUE(conn->exec("INSERT INTO setting(key, value_json, updated_at) VALUES ('wiring', '\"visible if plain\"', 'now')"));
    }
    std::string bytes = read_file(path);
    EXPECT_NE(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
    EXPECT_EQ(bytes.find("visible if plain"), std::string::npos);
    EXPECT_EQ(tolvar::at_rest::db_header(path), 1);
    std::string cmd = "sqlite3 '" + path.string() + "' .tables >/dev/null 2>&1";
    EXPECT_NE(std::system(cmd.c_str()), 0);

    auto again = tolvar::schema::open_with_key(path, key);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->query_value<std::int64_t>("PRAGMA user_version")->value_or(0),
              tolvar::schema::current_version());
    again->close();

    auto refused = tolvar::schema::open_with_key(path, wrong);
    ASSERT_FALSE(refused);
    auto outcome = tolvar::schema::SchemaOutcome::from(refused.error()).to_json();
    EXPECT_EQ(outcome["kind"], "open_failed");
    EXPECT_EQ(outcome["code"], "at_rest_open_failed");
    EXPECT_EQ(outcome["detail"], "The key kept on this device doesn't open your data. Your data is unchanged.");
    EXPECT_EQ(outcome.dump().find(wrong), std::string::npos);
}

// A keyed open that lands on SQLite's plain file layer (the key pragma goes
// unanswered) must stop before it writes a page, so no wiring mistake can put
// the store in the clear.
TEST(StoreWiring, AKeyedOpenWithoutTheEncryptionLayerFailsAndWritesNothing) {
    TempDir dir;
    auto path = dir / "tolvar.sqlite3";
    auto opened = tolvar::schema::open_with_key("file:" + path.string() + "?vfs=unix", std::string(64, '5'));
    ASSERT_FALSE(opened);
    EXPECT_EQ(tolvar::schema::SchemaOutcome::from(opened.error()).to_json()["kind"], "open_failed");
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(std::filesystem::file_size(entry.path()), 0u) << entry.path();
}
