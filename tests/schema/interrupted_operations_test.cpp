// The interrupted-operation journal on a real store.
#include <gtest/gtest.h>

#include "schema/open.h"
#include "startup/interrupted_operations.h"
#include "support/temp_dir.h"

namespace tolvar {
namespace {

namespace io = startup::interrupted_operations;
using io::OperationType;

// GoogleTest builds a new fixture object for each test, so each one starts with its own store and
// an empty journal, and no row passes from one test to the next.
class InterruptedOperations : public ::testing::Test {
protected:
    testing::TempDir dir;
    // Declared after dir because members are built in order and destroyed in reverse: the
    // directory is there before the store opens in it, and the connection closes before the
    // directory goes.
    db::Connection conn = schema::open_with_key(dir / "tolvar.sqlite3", std::nullopt).value();
};

// Takes the lower-case text form alone: "0f8fad5b-d9cd-4a1b-8c3d-0123456789ab" passes, the same id
// in capitals does not.
bool is_uuid_v4(const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Index 14 is the version digit. Index 19 carries the variant, whose top two bits are 1 and 0,
    // which leaves 8, 9, a or b.
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST_F(InterruptedOperations, RowLivesFromStartToClear) {
    EXPECT_TRUE(io::list_open(conn).value().empty());
    auto id = io::start(conn, OperationType::forget, "memory:m1", "previewed").value();
    EXPECT_TRUE(is_uuid_v4(id)) << id;

    auto found = io::find_open(conn, OperationType::forget, "memory:m1").value();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, id);
    EXPECT_EQ(found->last_completed_step, "previewed");
    EXPECT_EQ(found->started_at, found->updated_at);
    EXPECT_EQ(found->started_at.size(), 24u);  // 2024-05-01T12:00:00.000Z
    // The entity alone does not identify a row; the same entity under another operation type is
    // not found.
    EXPECT_EQ(io::find_open(conn, OperationType::export_, "memory:m1").value(), std::nullopt);

    // Set far back so the later comparison cannot tie: a step written in the same millisecond as
    // the start would otherwise leave the same text.
    ASSERT_TRUE(conn.exec("UPDATE interrupted_operation SET updated_at = '2000-01-01T00:00:00.000Z'"));
    EXPECT_EQ(io::update_step(conn, id, "removed").value(), 1);
    auto updated = io::find_open(conn, OperationType::forget, "memory:m1").value().value();
    EXPECT_EQ(updated.last_completed_step, "removed");
    // Comparing as text works because the timestamps have a fixed width and run from year down to
    // millisecond.
    EXPECT_GT(updated.updated_at, "2000-01-01T00:00:00.000Z");

    // An id with no row is not an error for either call: the result holds a value, and that value
    // is a count of 0 rows.
    EXPECT_EQ(io::update_step(conn, "no-such-id", "x").value(), 0);
    EXPECT_EQ(io::clear(conn, "no-such-id").value(), 0);
    EXPECT_EQ(io::clear(conn, id).value(), 1);
    EXPECT_TRUE(io::list_open(conn).value().empty());
}

TEST_F(InterruptedOperations, ListIsOldestFirstWithEntityNames) {
    // The rows go in as c, a, b, d, while their start times run a, b, c, d, so insertion order
    // cannot pass for the expected one.
    ASSERT_TRUE(conn.exec(R"(
        INSERT INTO source_document VALUES
          ('d1', 'h', 'chat message 7', 'personal', 's', 'ingested', 't'),
          ('d2', 'h', 'typed in Remember sheet', 'personal', 's', 'deleted', 't');
        INSERT INTO interrupted_operation VALUES
          ('c', 'extraction_run', 'd2', 'failed', '2024-01-03T00:00:00.000Z', 'x'),
          ('a', 'extraction_run', 'd1', 'started', '2024-01-01T00:00:00.000Z', 'x'),
          ('b', 'extraction_run', 'gone', 'started', '2024-01-02T00:00:00.000Z', 'x'),
          ('d', 'forget', 'd1', 'removed', '2024-01-04T00:00:00.000Z', 'x');
    )"));
    auto rows = io::list_open(conn).value();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].id, "a");
    EXPECT_EQ(rows[0].entity_name, "chat message 7");
    EXPECT_EQ(rows[1].id, "b");
    EXPECT_EQ(rows[1].entity_name, std::nullopt);      // no such document
    EXPECT_EQ(rows[2].entity_name, "typed in Remember sheet");  // deleted documents keep their origin
    EXPECT_EQ(rows[3].operation_type, OperationType::forget);
    EXPECT_EQ(rows[3].entity_name, std::nullopt);      // only extraction runs are named
    // Compares the whole text, so the order of the keys is part of the check, and a missing name
    // must be written as null, not left out.
    EXPECT_EQ(json::dump(io::to_json(rows[3])),
              R"({"id":"d","operation_type":"forget","entity_id":"d1","last_completed_step":"removed",)"
              R"("started_at":"2024-01-04T00:00:00.000Z","updated_at":"x","entity_name":null})");
    EXPECT_EQ(io::to_json(rows[0])["entity_name"], "chat message 7");
}

TEST_F(InterruptedOperations, SameEntityTwiceMakesTwoRows) {
    auto first = io::start(conn, OperationType::export_, "export:folder", "writing").value();
    auto second = io::start(conn, OperationType::export_, "export:folder", "writing").value();
    EXPECT_NE(first, second);
    EXPECT_EQ(io::list_open(conn).value().size(), 2u);
    auto found = io::find_open(conn, OperationType::export_, "export:folder").value();
    ASSERT_TRUE(found);
    // Either id will do, since the test does not fix which of two matching rows is returned.
    EXPECT_TRUE(found->id == first || found->id == second);
    EXPECT_EQ(io::name(found->operation_type), "export");
}

TEST_F(InterruptedOperations, UnknownStoredKindFailsTheRead) {
    // The table's CHECK would refuse this row, so checks are switched off for one insert and on
    // again for the refusal tested at the end.
    ASSERT_TRUE(conn.exec("PRAGMA ignore_check_constraints = ON;"
                          "INSERT INTO interrupted_operation VALUES ('z', 'odd \"kind\"', 'e', 's', 't', 't');"
                          "PRAGMA ignore_check_constraints = OFF;"));
    auto list = io::list_open(conn);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, R"(unrecognised operation_type "odd \"kind\"")");
    // A bad row does not stop new operations from being recorded, but the list still fails as a
    // whole and does not return the good row alone.
    ASSERT_TRUE(io::start(conn, OperationType::forget, "e", "previewed"));
    EXPECT_FALSE(io::list_open(conn));
    // The table itself refuses a kind outside the four words.
    EXPECT_FALSE(conn.exec("INSERT INTO interrupted_operation VALUES ('y', 'other', 'e', 's', 't', 't')"));
}

}  // namespace
}  // namespace tolvar
