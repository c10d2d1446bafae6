/*
 * Opens an encrypted store with the key from the keychain, recording a test failure for each check
 * that does not hold.
 */
#include "support/keyed_store.h"

#include <gtest/gtest.h>

#include "at_rest/at_rest.h"
#include "schema/open.h"
#include "secrets/store.h"

namespace tolvar::testing {

std::optional<db::Connection> open_written_store(const std::filesystem::path& path) {
    EXPECT_EQ(at_rest::db_header(path), 1) << path << " is not an encrypted store";
    auto key = at_rest::read_stored_key(*secrets::migrating_store(), false);
    EXPECT_TRUE(key && *key) << "no at-rest key in the keychain";
    // The key is wrapped twice: the read itself can fail, or succeed without finding a key.
    if (!key || !*key) return std::nullopt;
    auto conn = schema::open_with_key(path, std::string_view(**key));
    EXPECT_TRUE(conn) << "the stored key does not open " << path;
    if (!conn) return std::nullopt;
    return std::move(*conn);
}

}  // namespace tolvar::testing
