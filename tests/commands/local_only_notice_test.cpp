// The one-time local-only notice that the chat-server upgrade shows.
#include <gtest/gtest.h>

#include "commands/settings.h"
#include "settings/store.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

// The steps share one database and depend on their order: no row yet, a stored true, a second
// take, then a released database.
TEST(LocalOnlyNotice, IsAnsweredOnceAndNeverWithoutAStore) {
    TempDir dir;
    auto db = std::make_shared<db::ChatDb>(open_migrated_store(dir / "store.db"));
    startup::Store store(db);
    EXPECT_EQ(commands::settings::take_local_only_notice(store).value(), false) << "no row counts as false";
    ASSERT_TRUE(db->with_conn(
        [](db::Connection& conn) { return settings::SettingsStore(conn).put_json("local_only_notice", json::Value(true)); }));
    // Taking the notice also uses it up: the stored true comes back once, and the same call right
    // after gives false.
    EXPECT_EQ(commands::settings::take_local_only_notice(store).value(), true);
    EXPECT_EQ(commands::settings::take_local_only_notice(store).value(), false);
    (void)db->release();
    // A released database gives an error, not the false of a missing row.
    auto closed = commands::settings::take_local_only_notice(store);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().is<errors::StoreUnavailable>());
}

}  // namespace
}  // namespace tolvar::testing
