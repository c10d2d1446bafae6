// The send manifest on a real store: the memory line and its digest, the
// rows one manifest writes, the 32-bit counts, and a second manifest for the
// same message or memory rolled back whole.
#include <gtest/gtest.h>

#include "backup/send_manifest.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"

namespace tolvar::send_manifest {
namespace {

struct Store {
    testing::TempDir dir;
    db::Connection conn = testing::open_migrated_store(dir / "tolvar.sqlite3");
    Store() {
        EXPECT_TRUE(conn.exec("INSERT INTO thread (id, created_at, updated_at) VALUES ('t', 'x', 'x');"
                              "INSERT INTO message (id, thread_id, role, content, created_at) "
                              "VALUES ('m', 't', 'user', 'hi', 'x'), ('m2', 't', 'user', 'hi', 'x');"));
    }
    std::int64_t rows(const char* table) {
        return conn.query_value<std::int64_t>(std::string("SELECT count(*) FROM ") + table).value().value_or(-1);
    }
};

TEST(SendManifest, OneManifestWritesItsRowsWithCappedCounts) {
    EXPECT_EQ(memory_line("a\nb\r\nc"), "- a b\r c");
    Store s;
    Manifest m;
    m.message_id = "m";
    m.provider_id = "p";
    m.model = "gpt";
    m.history_tokens = 5'000'000'000ull;
    m.private_held_back = 7;
    m.history_turn_ids = {"a", "b\xFF"};
    ASSERT_TRUE(insert(s.conn, m, "ev1", "api.example.com", 42));
    EXPECT_EQ(s.rows("cloud_send_memory"), 0) << "no memories: only the request row";
    auto tokens = s.conn.query_value<std::int64_t>("SELECT history_tokens FROM cloud_send").value();
    EXPECT_EQ(tokens, std::int64_t{UINT32_MAX});
    auto ids = s.conn.query_value<std::string>("SELECT history_turn_ids || withheld_turn_ids FROM cloud_send").value();
    EXPECT_EQ(ids, "[\"a\",\"b\xEF\xBF\xBD\"][]") << "an id that is not UTF-8 does not stop the write";
    auto profile = s.conn.query_value<std::string>(
                           "SELECT profile_sent || ',' || profile_bytes || ',' || ifnull(profile_hash, 'null') FROM cloud_send")
                       .value();
    EXPECT_EQ(profile, "0,0,null");

    // A reply sent again under the same message keeps only its newest
    // record; two digests of one memory roll the whole manifest back.
    EXPECT_TRUE(insert(s.conn, m, "ev2", "api.example.com", 43));
    EXPECT_EQ(s.conn.query_value<std::string>("SELECT ledger_event_id FROM cloud_send").value(), "ev2");
    Manifest twice = m;
    twice.message_id = "m2";
    twice.memories = {{"mem", "v1", 3, "h"}, {"mem", "v2", 3, "h"}};
    EXPECT_FALSE(insert(s.conn, twice, "ev3", "api.example.com", 44));
    EXPECT_EQ(s.rows("cloud_send"), 1);
    EXPECT_EQ(s.rows("cloud_send_memory"), 0);
    EXPECT_TRUE(s.conn.autocommit()) << "no transaction left open";
}

}  // namespace
}  // namespace tolvar::send_manifest
