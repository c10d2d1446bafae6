// Two (or three) encrypted stores exchanging pages of changes directly: what
// one device changed arrives on the other lane by lane, deletions stay, and
// a refused batch leaves the receiving store as it was.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "records/checks.h"
#include "sync/enable.h"
#include "sync/peers.h"
#include "sync/sqlite_store.h"
#include "sync/sync_rig.h"

namespace tolvar::testing {
namespace {

using namespace tolvar::sync;
using merge::IncomingRow;
using merge::Stamp;
using merge::StoredRow;

// Holds two fresh stores and one position for each direction of travel. A position says how far
// the receiver has been given the sender's log, so a test that calls `push` itself and syncs again
// later stores the returned value; otherwise the next push starts from the old place and offers
// the same entries again.
class Exchange : public ::testing::Test {
protected:
    // Sync is switched on before the test body writes anything. A failed ASSERT here makes
    // GoogleTest skip the body, so no test runs against a store without its sync tables.
    void SetUp() override {
        for (auto* s : {&a, &b}) ASSERT_TRUE(enable::enable(s->conn));
    }
    // Both ways until neither side has anything new.
    void sync_both() {
        // The first leg runs before A has seen anything of B's, so whatever A logs while merging
        // the second leg can cross only in the third. Each leg starts at the position its
        // direction reached last time, which makes repeated calls in one test incremental.
        a_to_b = push(a.conn, b.conn, a_to_b);
        b_to_a = push(b.conn, a.conn, b_to_a);
        a_to_b = push(a.conn, b.conn, a_to_b);
    }
    // The thread goes in before its messages and its tag, because those rows refer to it and the
    // connection enforces foreign keys. Ids 1 to 5 are taken here; tests that add rows to a seeded
    // store pick higher numbers.
    void seed(db::Connection& conn) {
        add_thread(conn, uuid(1), "Plans");
        add_message(conn, uuid(2), uuid(1), "user", "What is on today?");
        // Added after message 2, which makes it the newest message of the thread and so the leaf
        // that the receiving store is expected to work out for itself.
        add_message(conn, uuid(3), uuid(1), "assistant", "Two meetings.");
        exec(conn, fmt::format("INSERT INTO thread_tag (thread_id, tag, tag_key, created_at) VALUES ('{}', 'Work', "
                               "'work', '2026-12-01T10:00:00.000Z')",
                               uuid(1)));
        exec(conn, fmt::format("INSERT INTO memory (id, kind, status, created_at) VALUES ('{}', 'preference', 'active', "
                               "'2026-12-01T10:00:00.000Z')",
                               uuid(4)));
        exec(conn, fmt::format("INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at, note) "
                               "VALUES ('{}', 'send the plan', 'Ann', '2026-12-30', 'open', 'chat', "
                               "'2026-12-01T10:00:00.000Z', NULL)",
                               uuid(5)));
        exec(conn, "INSERT INTO setting (key, value_json, updated_at) VALUES ('language', '\"de\"', 'x')");
        exec(conn, "INSERT INTO setting (key, value_json, updated_at) VALUES ('interview', '{\"done\":[\"goals\"],\"blocked\":[],\"saved\":[]}', 'x')");
    }
    SyncFile a, b;
    // Zero means nothing has been sent yet, so the first push in each direction reads the log from
    // its beginning.
    std::int64_t a_to_b = 0, b_to_a = 0;
};

// Starts with different rows on each side and checks a full exchange, then edits one thread on
// both sides and checks that neither edit is lost.
TEST_F(Exchange, BothWaysLeaveEverySyncedColumnEqual) {
    seed(a.conn);
    add_thread(b.conn, uuid(10), "From B");
    add_message(b.conn, uuid(11), uuid(10), "user", "hello from b");
    sync_both();
    EXPECT_EQ(synced_dump(a.conn), synced_dump(b.conn));
    // Two messages from A's seed and the one B wrote itself: the merge added to B's rows and did
    // not replace them.
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM message"), 3);
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM setting WHERE key = 'interview'"), 1) << "the interview's progress travels";
    // Derived columns are made here: the parent from the authored parent,
    // the thread's leaf from its newest message.
    EXPECT_EQ(text(b.conn, fmt::format("SELECT active_leaf_id FROM thread WHERE id = '{}'", uuid(1))), uuid(3));
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
    // Enforcement belongs to the connection, not to the file. A merge that switched it off and did
    // not restore it would leave later writes on this connection unchecked.
    EXPECT_EQ(count(b.conn, "PRAGMA foreign_keys"), 1);

    // Lanes changed on both sides meet.
    exec(a.conn, fmt::format("UPDATE thread SET title = 'Plans for today' WHERE id = '{}'", uuid(1)));
    // No sync runs between A's new title and this pin, so each store is behind on the other's
    // column. Were the thread merged as one unit by time, B's later write would bring the old
    // title back; the expected 'Plans for today/1' needs the two columns to be merged apart.
    exec(b.conn, fmt::format("UPDATE thread SET pinned = 1 WHERE id = '{}'", uuid(1)));
    sync_both();
    EXPECT_EQ(synced_dump(a.conn), synced_dump(b.conn));
    EXPECT_EQ(text(b.conn, fmt::format("SELECT title || '/' || pinned FROM thread WHERE id = '{}'", uuid(1))),
              "Plans for today/1");
}

// Checks that some outcomes beat a later edit: a deleted thread, a deleted memory and an accepted
// candidate stand although the other device wrote afterwards, while notes from both sides are
// joined.
TEST_F(Exchange, DeletionsAndRankedStatesHold) {
    seed(a.conn);
    // One call runs three inserts, ordered so that each row's parent exists: document 6, run 7 on
    // it, candidate 8 on both. The numbered placeholders let one id be used in several of them.
    exec(a.conn, fmt::format("INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, "
                             "ingested_at) VALUES ('{0}', 'h', 'o', 'personal', 'normal', 'ingested', '2026-12-01T10:00:00.000Z'); INSERT INTO "
                             "extraction_run (id, source_document_id, extractor_version, model_id, run_at, status) VALUES "
                             "('{1}', '{0}', '1', 'm', '2026-12-01T10:00:00.000Z', 'completed'); INSERT INTO candidate (id, extraction_run_id, "
                             "source_document_id, source_span, state) VALUES ('{2}', '{1}', '{0}', 's', 'pending')",
                             uuid(6), uuid(7), uuid(8)));
    sync_both();
    // Stops the test unless both stores start equal. If the seeded rows had not reached B, its
    // updates below would match no rows, and the conflicts under test would not arise.
    ASSERT_EQ(synced_dump(a.conn), synced_dump(b.conn));

    // A deletes the thread and the memory, accepts the candidate, and adds a
    // note as the ledger writes one; B edits all of them afterwards, its note
    // the assistant's.
    exec(a.conn, fmt::format("DELETE FROM thread WHERE id = '{}'", uuid(1)));
    exec(a.conn, fmt::format("UPDATE memory SET status = 'deleted' WHERE id = '{}'", uuid(4)));
    exec(a.conn, fmt::format("UPDATE candidate SET state = 'accepted' WHERE id = '{}'", uuid(8)));
    // The doubled braces are how fmt writes a single literal brace, so the stored note is a JSON
    // list with one object in it.
    exec(a.conn, fmt::format("UPDATE commitment SET note = '[{{\"added_at\":\"2026-12-02T10:00:00.000Z\",\"text\":\"from a\"}}]' WHERE id = '{}'", uuid(5)));
    // B's writes come after A's on purpose. Judged by time alone, B would win with a renamed
    // thread, an active memory and a pending candidate, so the expectations below pass only if
    // deletion and acceptance outrank the later time.
    exec(b.conn, fmt::format("UPDATE thread SET title = 'later' WHERE id = '{}'", uuid(1)));
    exec(b.conn, fmt::format("UPDATE memory SET status = 'active', use_in_answers = 0 WHERE id = '{}'", uuid(4)));
    exec(b.conn, fmt::format("UPDATE candidate SET state = 'pending', resolved_by = 'b' WHERE id = '{}'", uuid(8)));
    exec(b.conn, fmt::format("UPDATE commitment SET note = '[{{\"added_at\":\"2026-12-02T11:00:00.000Z\",\"by\":\"assistant\",\"text\":\"from b\"}}]' WHERE id = '{}'", uuid(5)));
    sync_both();
    EXPECT_EQ(synced_dump(a.conn), synced_dump(b.conn));
    // Both stores are looked at, since equal dumps alone would also pass if the two had agreed on
    // the wrong outcome.
    for (auto* s : {&a, &b}) {
        EXPECT_EQ(count(s->conn, fmt::format("SELECT count(*) FROM thread WHERE id = '{}'", uuid(1))), 0);
        // Thread 1's messages must go with it on both sides; one left behind would refer to a
        // thread that is gone.
        EXPECT_EQ(count(s->conn, fmt::format("SELECT count(*) FROM message WHERE thread_id = '{}'", uuid(1))), 0);
        EXPECT_EQ(text(s->conn, fmt::format("SELECT status FROM memory WHERE id = '{}'", uuid(4))), "deleted");
        EXPECT_EQ(text(s->conn, fmt::format("SELECT state FROM candidate WHERE id = '{}'", uuid(8))), "accepted");
        // Both notes survive in the order of `added_at`, 10:00 before 11:00, and B's keeps its
        // `by` field. The comparison is on the exact text, so a change in key order or spacing
        // would fail it as well.
        EXPECT_EQ(text(s->conn, fmt::format("SELECT note FROM commitment WHERE id = '{}'", uuid(5))),
                  R"([{"added_at":"2026-12-02T10:00:00.000Z","text":"from a"},)"
                  R"({"added_at":"2026-12-02T11:00:00.000Z","by":"assistant","text":"from b"}])");
        EXPECT_EQ(count(s->conn, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
    }
}

// B's thread reaches A, and then A is asked what it has for B and for a third store. Leaving out
// what a peer sent stops a change from bouncing between two devices, while the others still have
// to get it through A.
TEST_F(Exchange, AChangeIsNotOfferedBackToItsSender) {
    SyncFile c;
    ASSERT_TRUE(enable::enable(c.conn));
    add_thread(b.conn, uuid(1), "from b");
    b_to_a = push(b.conn, a.conn);
    // Counts the entries A would offer the named peer when asked from the start of its log. A
    // failed read gives 99, which matches neither expected count, so it cannot pass for an empty
    // page.
    auto seq = [&](const std::string& peer) {
        auto page = sqlite_store::read_changes_after(a.conn, 0, peer, 100);
        EXPECT_TRUE(page);
        return page ? page->items.size() : 99u;
    };
    EXPECT_EQ(seq(b.device_id()), 0u);
    EXPECT_EQ(seq(c.device_id()), 1u);
    // The real transfer behind the count above: C ends up with a thread it never got from B
    // directly.
    push(a.conn, c.conn);
    EXPECT_EQ(synced_dump(a.conn), synced_dump(c.conn));
}

// Tells two kinds of refusal apart. Some rows end the whole batch with a `bad_row` error and leave
// no trace; others are listed in `refusals` while the rest of the batch is stored.
TEST_F(Exchange, ARefusedBatchLeavesTheStoreAsItWas) {
    const auto before = synced_dump(b.conn);
    // The clock is recorded beside the rows because a batch that is undone must not move it
    // either, even though the rows in it carry stamps from about the present time.
    const auto clock = count(b.conn, "SELECT hlc FROM sync_clock");
    const Stamp s{a.device_id(), static_cast<std::uint64_t>(wall_now_ms()), 0};
    auto thread = [&](int n) {
        StoredRow r{{{"id", uuid(n)}, {"title", "t"}, {"created_at", "2026-12-01T10:00:00.000Z"}, {"private", 0}}, {}};
        r.set_lane_stamp("meta", s);
        return *IncomingRow::row("thread", uuid(n), r);
    };
    // Stamps each lane the registry lists for the table, so a case chooses only its columns and
    // its key, and a refusal can be traced to those.
    auto bad_cols = [&](merge::Row cols, const char* table, std::string pk) {
        StoredRow r{std::move(cols), {}};
        for (const auto& lane : merge::merge_lanes(*registry::table(table))) r.set_lane_stamp(lane.name, s);
        return *IncomingRow::row(table, pk, r);
    };
    // `third` is placed behind two good threads, so the refusal comes in a batch that also holds
    // rows fit to be stored. `detail` is the beginning of the expected reason, which may go on
    // after it.
    struct Case {
        const char* name;
        IncomingRow third;
        std::string detail;
    } cases[] = {
        {"a derived column", bad_cols({{"id", uuid(9)}, {"summary", "s"}}, "thread", uuid(9)),
         "thread.summary is derived here and never travels"},
        {"an id that is no UUID", bad_cols({{"id", "t9"}}, "thread", "t9"), "t9 is not a valid thread id"},
        {"a private thread", bad_cols({{"id", uuid(9)}, {"private", 1}}, "thread", uuid(9)),
         fmt::format("thread {} is private, and a private thread never syncs", uuid(9))},
        {"a key over 120 bytes", bad_cols({}, "setting", std::string(121, 'k')),
         std::string(121, 'k') + " is not a valid setting id"},
    };
    // All the cases share store B. That works because each refused batch must leave it unchanged,
    // so the same `before` and `clock` hold for the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sqlite_store::apply_incoming_batch(b.conn, a.device_id(), wall_now_ms(), {thread(1), thread(2), c.third});
        ASSERT_FALSE(r);
        const auto* link = r.error().as<errors::DeviceLink>();
        ASSERT_NE(link, nullptr) << r.error().message();
        EXPECT_EQ(link->code, "bad_row");
        EXPECT_TRUE(link->reason.starts_with(c.detail)) << link->reason;
        EXPECT_EQ(synced_dump(b.conn), before);
        // An entry left in the log would later be offered to other peers as a change, although its
        // row was rolled back.
        EXPECT_EQ(count(b.conn, "SELECT count(*) FROM sync_log"), 0);
        EXPECT_EQ(count(b.conn, "SELECT hlc FROM sync_clock"), clock);
        // The `applying` mark and the foreign key setting are put in place around a batch, so the
        // failing path has to bring both back to rest just as a successful one does.
        EXPECT_EQ(count(b.conn, "SELECT applying FROM sync_ctx"), 0);
        EXPECT_EQ(count(b.conn, "PRAGMA foreign_keys"), 1);
    }
    // A row whose columns each pass their own rule but together break the
    // table's CHECK is refused alone: the page's other rows apply, so the page
    // is not tried again into the same failure.
    auto checked = sqlite_store::apply_incoming_batch(
        b.conn, a.device_id(), wall_now_ms(),
        {thread(1), thread(2),
         bad_cols({{"alias", "Bob"}, {"canonical", "BOB"}, {"created_at", "2026-12-01T10:00:00.000Z"}}, "person_alias", "bob")});
    ASSERT_TRUE(checked) << checked.error().message();
    // Unlike the cases above, the call itself succeeds: two rows applied and one refused account
    // for the three sent. Threads 1 and 2 stay in B from here on, and the later steps depend on
    // that.
    EXPECT_EQ(checked->applied, 2u);
    ASSERT_EQ(checked->refusals.size(), 1u);
    EXPECT_TRUE(checked->refusals[0].reason.starts_with("person_alias breaks a rule of its table")) << checked->refusals[0].reason;
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM person_alias WHERE alias = 'Bob'"), 0);
    // So is an alias under a key that is not its name key, the key column
    // left out of the row as if the key text alone were its value (as an
    // older peer, which keyed aliases by spelling, sends them): "Bob" under
    // "robert", and "Bob" under "Bob".
    for (const char* key : {"robert", "Bob"}) {
        SCOPED_TRACE(key);
        auto keyed = sqlite_store::apply_incoming_batch(
            b.conn, a.device_id(), wall_now_ms(),
            {bad_cols({{"alias", "Bob"}, {"canonical", "Robert"}, {"created_at", "2026-12-01T10:00:00.000Z"}},
                      "person_alias", key)});
        ASSERT_TRUE(keyed) << keyed.error().message();
        ASSERT_EQ(keyed->refusals.size(), 1u);
        EXPECT_NE(keyed->refusals[0].reason.find("alias_key is not the alias's name key"), std::string::npos)
            << keyed->refusals[0].reason;
        EXPECT_EQ(count(b.conn, "SELECT count(*) FROM person_alias"), 0);
    }
    // So is a row holding a column or a lane a newer build added, as a page
    // handed to the tool brings it: named, nothing of it written.
    StoredRow laned{{{"id", uuid(8)}, {"title", "t"}, {"created_at", "2026-12-01T10:00:00.000Z"}, {"private", 0}}, {}};
    // The columns and the `meta` lane are in order, so the extra lane `colours` is the one thing
    // that can have this row refused.
    laned.set_lane_stamp("meta", s).set_lane_stamp("colours", s);
    // Threads 1 and 2 are already stored and 3 is kept for a later step, so the two passes use 4
    // and 5. A new id each time makes `applied` count a real insert.
    int next = 4;
    for (const auto& [row, reason] : {std::pair{bad_cols({{"id", uuid(9)}, {"colour", "red"}}, "thread", uuid(9)),
                                                 "thread has no synced column colour"},
                                       std::pair{*IncomingRow::row("thread", uuid(8), laned), "thread has no synced lane colours"}}) {
        // The good thread follows the refused row, which shows that the batch carries on past a
        // refusal and does not merely keep what came before it.
        auto newer = sqlite_store::apply_incoming_batch(b.conn, a.device_id(), wall_now_ms(), {row, thread(next++)});
        ASSERT_TRUE(newer) << newer.error().message();
        EXPECT_EQ(newer->applied, 1u);
        ASSERT_EQ(newer->refusals.size(), 1u);
        EXPECT_EQ(newer->refusals[0].pk, row.pk);
        EXPECT_TRUE(newer->refusals[0].reason.starts_with(reason)) << newer->refusals[0].reason;
        EXPECT_EQ(count(b.conn, fmt::format("SELECT count(*) FROM thread WHERE id = '{}'", row.pk)), 0);
    }
    // So is a held row arriving with another value of a column set at its
    // insert: it is named, the rest of the page applies.
    auto other_insert = sqlite_store::apply_incoming_batch(
        b.conn, a.device_id(), wall_now_ms(),
        {bad_cols({{"id", uuid(1)}, {"created_at", "2020-01-01T00:00:00.000Z"}}, "thread", uuid(1)), thread(3)});
    ASSERT_TRUE(other_insert) << other_insert.error().message();
    // Thread 1 has been held since the batch with the alias, so its row here is an update with
    // another creation time. Thread 3 is new and is the one row counted.
    EXPECT_EQ(other_insert->applied, 1u);
    ASSERT_EQ(other_insert->refusals.size(), 1u);
    EXPECT_EQ(other_insert->refusals[0].pk, uuid(1));
    EXPECT_TRUE(other_insert->refusals[0].reason.starts_with("thread.created_at is immutable")) << other_insert->refusals[0].reason;
    // Looks for the refused date itself: zero means the creation time stored first still stands.
    EXPECT_EQ(count(b.conn, fmt::format("SELECT count(*) FROM thread WHERE id = '{}' AND created_at = '2020-01-01T00:00:00.000Z'", uuid(1))), 0);
}

// Writes values of several SQLite types into one column and reads them back through the store, to
// pin down the form in which each is sent.
TEST_F(Exchange, StoredValuesReadAsTheyTravel) {
    add_thread(a.conn, uuid(1), "t");
    add_message(a.conn, uuid(2), uuid(1), "assistant", "x");
    sqlite_store::SqliteSyncStore store(a.conn);
    // A real with no fraction becomes an integer if it fits 64 bits, as 2.0 and -4e18 do. Others
    // become plain decimal text without an exponent: 1e-7 is '0.0000001', -2.5e20 is too large for
    // an integer and is written out, and 1.5e300 is 15 followed by 299 zeros. A blob travels as
    // hex text, and NULL stays empty.
    struct Case {
        const char* assign;
        merge::Value want;
    } cases[] = {{"tps = 2.0", merge::Value(2)}, {"tps = 2.5", merge::Value("2.5")}, {"tps = x'01ab'", merge::Value("01ab")},
                 {"tps = 1e-7", merge::Value("0.0000001")}, {"tps = -2.5e20", merge::Value("-250000000000000000000")}, {"tps = -4e18", merge::Value(std::int64_t{-4000000000000000000})},
                 {"tps = 1.5e300", merge::Value("15" + std::string(299, '0'))},
                 {"tps = NULL", merge::Value()}};
    for (const auto& c : cases) {
        exec(a.conn, fmt::format("UPDATE message SET {} WHERE id = '{}'", c.assign, uuid(2)));
        auto row = store.get("message", uuid(2));
        // There are two layers to check: whether the read worked, and whether it found a row.
        ASSERT_TRUE(row && *row) << c.assign;
        EXPECT_EQ((*row)->value("tps"), c.want) << c.assign;
    }
    auto tag = store.get("thread_tag", uuid(1));
    // The read must succeed and find nothing; a key with too few parts is not reported as an
    // error.
    ASSERT_TRUE(tag);
    EXPECT_FALSE(*tag);  // one part for a two-part key names no row
}

// Covers what the receiving store settles for itself when it writes a thread: a model that belongs
// to another device, and the time of last change, which the incoming row does not carry.
TEST_F(Exchange, WritesKeepTheirOwnRules) {
    const Stamp s{a.device_id(), static_cast<std::uint64_t>(wall_now_ms()), 0};
    auto thread = [&](int n, const char* model) {
        StoredRow r{{{"id", uuid(n)}, {"title", "t"}, {"model_ref", model}, {"private", 0},
                     {"created_at", "2026-12-01T10:00:00.000Z"}},
                    {}};
        r.set_lane_stamp("meta", s);
        return *IncomingRow::row("thread", uuid(n), r);
    };
    auto r = sqlite_store::apply_incoming_batch(b.conn, a.device_id(), wall_now_ms(),
                                                {thread(1, "link:0123/qwen"), thread(2, "linkage")});
    ASSERT_TRUE(r) << r.error().message();
    // A model of another paired device is no model here; the last change is
    // the thread's own time until a message arrives.
    EXPECT_EQ(text(b.conn, fmt::format("SELECT quote(model_ref) FROM thread WHERE id = '{}'", uuid(1))), "NULL");
    // This name begins with the same four letters but has no colon after them, so it is kept. A
    // test for 'link' alone would wrongly clear it.
    EXPECT_EQ(text(b.conn, fmt::format("SELECT model_ref FROM thread WHERE id = '{}'", uuid(2))), "linkage");
    EXPECT_EQ(text(b.conn, fmt::format("SELECT updated_at FROM thread WHERE id = '{}'", uuid(1))),
              "2026-12-01T10:00:00.000Z");
}

// Sends three rows that end in three ways: one stamped exactly at the limit is stored, one a
// millisecond past it is refused by name, and one whose key does not fit its table is passed over.
TEST_F(Exchange, FutureStampsAndMisshapenKeysTouchNothing) {
    // The same `now` makes the stamps and serves as the receiver's time, so the limit is tested to
    // the millisecond however long the test takes.
    const auto now = wall_now_ms();
    auto setting = [&](std::string pk, std::int64_t ms) {
        StoredRow r{{{"key", pk}, {"value_json", "\"de\""}}, {}};
        r.set_lane_stamp("value", {a.device_id(), static_cast<std::uint64_t>(ms), 0});
        return *IncomingRow::row("setting", pk, r);
    };
    // The row has both ids, but it is sent below under the first one alone.
    StoredRow pair{{{"correction_id", uuid(1)}, {"commitment_id", uuid(2)}}, {}};
    pair.set_lane_stamp("row", {a.device_id(), static_cast<std::uint64_t>(now), 0});
    auto r = sqlite_store::apply_incoming_batch(
        b.conn, a.device_id(), now,
        {setting("language", now + records::max_ahead_ms), setting("memory_capture", now + records::max_ahead_ms + 1),
         *IncomingRow::row("correction_affected_commitment", uuid(1), pair)});
    ASSERT_TRUE(r) << r.error().message();
    // One refusal for three rows: the row with the misshapen key is left out without being listed,
    // and the checks below make sure that it reached neither its table, the log nor the stamps.
    ASSERT_EQ(r->refusals.size(), 1u);
    EXPECT_EQ(r->refusals[0].pk, "memory_capture");
    EXPECT_NE(r->refusals[0].reason.find("clock is ahead"), std::string::npos) << r->refusals[0].reason;
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM setting WHERE key = 'language'"), 1);
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM setting WHERE key = 'memory_capture'"), 0);
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM correction_affected_commitment"), 0);
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM sync_log WHERE tbl != 'setting'"), 0);
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM sync_meta WHERE tbl != 'setting'"), 0);
    // The clock value keeps milliseconds above its low 16 bits, so the shift gives the time. It
    // has moved up to the accepted stamp, and the refused one, a millisecond later, has not pulled
    // it further.
    EXPECT_EQ(count(b.conn, "SELECT hlc >> 16 FROM sync_clock"), now + records::max_ahead_ms);
}

// A store whose clock ran ahead (set wrong once, then put right) meets a
// peer whose time is `now`: at the bound its changes are taken as they are;
// one past, its clock goes back to this time, still past the peer's stamp it
// took, and what it stamped meanwhile is stamped again there, as are the
// times it wrote past what the peer takes, so all of it is taken, and its
// next change too.
TEST_F(Exchange, AClockPastWhatThePeerTakesIsSetBackAndItsNextChangesAreTaken) {
    const auto now = wall_now_ms();
    const auto bound = records::max_ahead_ms;
    // Does one transfer by hand with the fixed `now` as the receiver's time, so the limit stays
    // exact. It returns the position reached, for the next call, and the refusals.
    auto send = [&](SyncFile& from, SyncFile& to, std::int64_t after) {
        auto page = sqlite_store::read_changes_after(from.conn, after, to.device_id(), 1000);
        EXPECT_TRUE(page) << page.error().message();
        std::vector<IncomingRow> rows;
        for (auto& item : page->items) rows.push_back(std::move(item.row));
        auto r = sqlite_store::apply_incoming_batch(to.conn, from.device_id(), now, rows);
        EXPECT_TRUE(r) << r.error().message();
        return std::pair{page->last_seq, r->refusals};
    };
    const auto title = [&](SyncFile& f) { return text(f.conn, fmt::format("SELECT title FROM thread WHERE id = '{}'", uuid(1))); };
    const auto made = [&](SyncFile& f, int n) {
        return text(f.conn, fmt::format("SELECT created_at FROM thread WHERE id = '{}'", uuid(n)));
    };
    const auto clock_ms = [](SyncFile& f) { return count(f.conn, "SELECT hlc >> 16 FROM sync_clock"); };
    // The first pass sits at the limit and must change nothing; the second is one millisecond past
    // it and must set the clock back.
    for (const std::int64_t ahead : {bound, bound + 1}) {
        SCOPED_TRACE(ahead - bound);
        // These hide the fixture's stores of the same names, so each pass starts from empty ones
        // and the first cannot affect the second.
        SyncFile a, b;
        for (auto* s : {&a, &b}) ASSERT_TRUE(enable::enable(s->conn));
        add_thread(a.conn, uuid(1), "Plans");
        // A change a third device stamped within the bound, taken here.
        StoredRow seen{{{"key", "language"}, {"value_json", "\"de\""}}, {}};
        // Half the limit ahead of `now`: late enough that the clock may not simply return to
        // `now`, yet still a stamp the peer accepts.
        const std::uint64_t seen_ms = static_cast<std::uint64_t>(now + bound / 2);
        seen.set_lane_stamp("value", {b.device_id(), seen_ms, 7});
        ASSERT_TRUE(sqlite_store::apply_incoming_batch(a.conn, b.device_id(), now, {*IncomingRow::row("setting", "language", seen)}));
        exec(a.conn, fmt::format("UPDATE sync_clock SET hlc = {} << 16", now + ahead));
        exec(a.conn, fmt::format("UPDATE thread SET title = 'Ahead' WHERE id = '{}'", uuid(1)));
        // Chats made then, one at the time the peer takes last, one past it.
        for (const auto& [n, at] : {std::pair{3, now + bound}, std::pair{4, now + bound + 1}})
            if (ahead > bound)
                exec(a.conn, fmt::format("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('{0}', 'Made', "
                                         "'{1}', '{1}')",
                                         uuid(n), records::iso_time(at)));
        // And a commitment's notes from then, at that time and one past it.
        const auto note_list = [&](std::int64_t first, std::int64_t second) {
            // Builds both the notes to store and, further down, the notes expected after the clock
            // is set back, so the two differ in their times alone.
            return fmt::format(R"([{{"added_at":"{}","text":"At the bound"}},{{"added_at":"{}","text":"Past it"}}])",
                               records::iso_time(first), records::iso_time(second));
        };
        if (ahead > bound)
            exec(a.conn, fmt::format("INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at, note) "
                                     "VALUES ('{}', 'send the report', 'Sam', '2027-03-01', 'open', 'chat', "
                                     "'2026-12-01T10:00:00.000Z', '{}')",
                                     uuid(5), note_list(now + bound, now + bound + 1)));
        const auto seen_stamp = "SELECT hlc FROM sync_meta WHERE tbl = 'setting' AND pk = 'language'";
        const auto held_before = count(a.conn, seen_stamp);

        auto moved = sqlite_store::rewind_clock(a.conn, now, now);
        ASSERT_TRUE(moved) << moved.error().message();
        EXPECT_EQ(*moved, ahead > bound);
        EXPECT_EQ(count(a.conn, seen_stamp), held_before) << "a stamp the peer takes stays as it was";
        if (*moved) {
            // The highest stamp that may stay is the one taken with counter 7, so the next free
            // value is the same millisecond with counter 8. Going back to `now` itself would put
            // the store's next changes behind a stamp it already holds. The clock ends at 8
            // although several changes were made while it ran ahead.
            const auto restamped = (static_cast<std::int64_t>(seen_ms) << 16) | 8;
            EXPECT_EQ(count(a.conn, "SELECT hlc FROM sync_clock"), restamped);
            EXPECT_EQ(count(a.conn, fmt::format("SELECT count(*) FROM sync_meta WHERE hlc >> 16 > {}", now + bound)), 0);
            EXPECT_EQ(count(a.conn, fmt::format("SELECT hlc FROM sync_meta WHERE tbl = 'thread' AND pk = '{}' AND lane = 'meta'",
                                                uuid(1))),
                      restamped);
            // Thread 3 is dated exactly at the limit and keeps its date, while thread 4, a
            // millisecond later, is given the time the clock went back to. The notes below follow
            // the same rule, one by one within a single list.
            EXPECT_EQ(made(a, 3), records::iso_time(now + bound));
            EXPECT_EQ(made(a, 4), records::iso_time(static_cast<std::int64_t>(seen_ms)));
            const auto notes = json::Value::parse(text(a.conn, fmt::format("SELECT note FROM commitment WHERE id = '{}'", uuid(5))));
            EXPECT_EQ(notes, json::Value::parse(note_list(now + bound, static_cast<std::int64_t>(seen_ms))));
        } else {
            EXPECT_EQ(clock_ms(a), now + ahead);
        }

        auto [seq, refused] = send(a, b, 0);
        // The text after `<<` is evaluated only when the expectation fails, so `refused[0]` is
        // read only if the list has an entry.
        EXPECT_TRUE(refused.empty()) << refused[0].text();
        EXPECT_EQ(title(b), "Ahead");
        if (*moved) {
            for (const int n : {3, 4}) EXPECT_EQ(made(b, n), made(a, n));
            EXPECT_EQ(count(b.conn, "SELECT count(*) FROM commitment"), 1);
        }

        add_thread(a.conn, uuid(2), "Later");
        // B already holds the title 'Ahead' with its new stamp. This edit replaces it there only
        // if the clock, once set back, still gives out stamps above that one.
        exec(a.conn, fmt::format("UPDATE thread SET title = 'Ahead, again' WHERE id = '{}'", uuid(1)));
        auto [_, later] = send(a, b, seq);
        EXPECT_TRUE(later.empty()) << later[0].text();
        EXPECT_EQ(text(b.conn, fmt::format("SELECT title FROM thread WHERE id = '{}'", uuid(2))), "Later");
        EXPECT_EQ(title(b), "Ahead, again");
        // B's clock follows the stamps it takes, so it must not have been drawn past the limit by
        // A's wrong time.
        EXPECT_LE(clock_ms(b), now + bound);
    }
}

// With the clock right, a chat dated past what the peer takes (made while
// the clock ran ahead with sync off) is written again as made now and
// taken; one dated at the bound is left as it was and taken as it is.
TEST_F(Exchange, AChatDatedPastWhatThePeerTakesIsWrittenAgainWhileTheClockIsRight) {
    const auto now = wall_now_ms();
    const auto bound = records::max_ahead_ms;
    for (const std::int64_t ahead : {bound, bound + 1}) {
        SCOPED_TRACE(ahead - bound);
        SyncFile a, b;
        // Written before sync is enabled, so the chat's date is ahead while the clock that later
        // stamps it is right. Enabling first would give a different case.
        exec(a.conn, fmt::format("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('{0}', 'Made', '{1}', '{1}')",
                                 uuid(1), records::iso_time(now + ahead)));
        for (auto* s : {&a, &b}) ASSERT_TRUE(enable::enable(s->conn));
        auto moved = sqlite_store::rewind_clock(a.conn, now, now);
        ASSERT_TRUE(moved) << moved.error().message();
        // The result is true when a date was written again, even though the clock was not ahead
        // here.
        EXPECT_EQ(*moved, ahead > bound);
        const auto made = [&](SyncFile& f) {
            return text(f.conn, fmt::format("SELECT created_at FROM thread WHERE id = '{}'", uuid(1)));
        };
        // The new date is checked against the limit because its exact value is not known here.
        // Comparing text works since times in this form sort in time order.
        if (ahead > bound)
            EXPECT_LE(made(a), records::iso_time(now + bound));
        else
            EXPECT_EQ(made(a), records::iso_time(now + bound));
        auto page = sqlite_store::read_changes_after(a.conn, 0, b.device_id(), 100);
        ASSERT_TRUE(page) << page.error().message();
        std::vector<IncomingRow> rows;
        for (auto& item : page->items) rows.push_back(std::move(item.row));
        auto applied = sqlite_store::apply_incoming_batch(b.conn, a.device_id(), now, rows);
        ASSERT_TRUE(applied) << applied.error().message();
        EXPECT_TRUE(applied->refusals.empty()) << applied->refusals[0].text();
        EXPECT_EQ(made(b), made(a));
    }
}

// A refusal for a clock ahead says by about how many days, at least one,
// and reads back only from the reason it wrote.
TEST(ClockAhead, TheReasonSaysTheDaysAndReadsBack) {
    const std::int64_t now = 1'800'000'000'000;
    const struct {
        // Days are rounded to the nearest, with the half going up and one as the least: 36 hours
        // is a day and a half and gives 2, a millisecond less gives 1, and even -5 ms gives 1.
        std::int64_t ahead;
        std::int64_t days;
    } cases[] = {{records::max_ahead_ms + 1, 1}, {36 * 3'600'000 - 1, 1}, {36 * 3'600'000, 2}, {9 * apply::day_ms, 9},
                 {-5, 1}};
    for (const auto& c : cases) {
        const auto reason = apply::ahead_reason(static_cast<std::uint64_t>(now + c.ahead), now);
        EXPECT_EQ(apply::ahead_days(reason), c.days) << reason;
        EXPECT_NE(reason.find("clock is ahead"), std::string::npos);
    }
    // Near misses of the wording must read as no answer: a missing number, a number with a letter
    // after it, and zero, which the writer does not produce since it says at least one day.
    for (std::string_view other : {"", "stamped about  days ahead of this device's time, more than sync allows: the paired device's clock is ahead",
                                   "stamped about 3x days ahead of this device's time, more than sync allows: the paired device's clock is ahead",
                                   "stamped about 0 days ahead of this device's time, more than sync allows: the paired device's clock is ahead",
                                   "thread_tag.created_at is immutable"})
        EXPECT_EQ(apply::ahead_days(other), std::nullopt) << other;
}

// The message is sent without its thread, waits, and is given up when a later batch arrives after
// the waiting time has passed.
TEST_F(Exchange, ARowThatWaitsForItsThreadPastAWeekIsRefusedWithItsReason) {
    add_thread(a.conn, uuid(1), "Plans");
    add_message(a.conn, uuid(2), uuid(1), "user", "hi");
    add_thread(a.conn, uuid(3), "Later");
    auto page = sqlite_store::read_changes_after(a.conn, 0, b.device_id(), 10);
    ASSERT_TRUE(page) << page.error().message();
    // The entries come in the order they were written: thread 1, its message, thread 3. The steps
    // below pick them by index, so the count and the table are confirmed first.
    ASSERT_EQ(page->items.size(), 3u);
    ASSERT_EQ(page->items[1].row.table->name, "message");
    const auto now = wall_now_ms();
    auto held = sqlite_store::apply_incoming_batch(b.conn, a.device_id(), now, {page->items[1].row});
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(held->held_now, 1u);
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM pragma_foreign_key_check"), 0);

    // The waiting time passes by handing in a later `now`, not by sleeping. Thread 3 has nothing
    // to do with the message; applying any batch is enough here for the overdue row to be given
    // up.
    auto later = sqlite_store::apply_incoming_batch(b.conn, a.device_id(), now + sqlite_store::max_held_ms + 1,
                                                    {page->items[2].row});
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_EQ(later->applied, 1u);
    ASSERT_EQ(later->refusals.size(), 1u);
    EXPECT_EQ(later->refusals[0].text(),
              fmt::format("message {} refused: its thread {} did not arrive within 7 days", uuid(2), uuid(1)));
    EXPECT_EQ(later->held_now, 0u);
    // The thread arriving after that brings no message with it.
    ASSERT_TRUE(sqlite_store::apply_incoming_batch(b.conn, a.device_id(), now + sqlite_store::max_held_ms + 2,
                                                   {page->items[0].row}));
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM message"), 0);
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
}

// The log holds a thread, its tag and a message, and reading the tag is made to fail. The page
// must stop before it without skipping it, so that nothing is lost once the read works again.
TEST_F(Exchange, AReadFailureEndsThePageBeforeItsEntry) {
    add_thread(a.conn, uuid(1), "t");
    exec(a.conn, fmt::format("INSERT INTO thread_tag (thread_id, tag, tag_key, created_at) VALUES ('{}', 'Work', 'work', '2026-12-01T10:00:00.000Z')", uuid(1)));
    add_message(a.conn, uuid(2), uuid(1), "user", "hi");
    setenv("TOLVAR_FAIL_AT", "sync::read_row::thread_tag", 1);
    auto first = sqlite_store::read_changes_after(a.conn, 0, b.device_id(), 10);
    ASSERT_TRUE(first);
    // Still unreadable as the first entry of the next page: an error, not an
    // empty page asked for again and again.
    auto stuck = sqlite_store::read_changes_after(a.conn, first->last_seq, b.device_id(), 10);
    // Cleared before `stuck` is checked, because a failed ASSERT returns at once and the setting
    // lasts as long as the process. The read further down needs it gone as well.
    unsetenv("TOLVAR_FAIL_AT");
    ASSERT_FALSE(stuck);
    EXPECT_TRUE(stuck.error().is<errors::StorageFailure>());
    ASSERT_EQ(first->items.size(), 1u);
    EXPECT_EQ(first->items[0].row.table->name, "thread");
    // Tells the caller to ask again, from a position that still lies before the tag.
    EXPECT_TRUE(first->more);
    auto next = sqlite_store::read_changes_after(a.conn, first->last_seq, b.device_id(), 10);
    ASSERT_TRUE(next);
    // Asking from the same position now gives the tag and the message behind it, so the failure
    // only delayed them.
    ASSERT_EQ(next->items.size(), 2u);
    EXPECT_EQ(next->items[0].row.table->name, "thread_tag");
    EXPECT_FALSE(next->more);
}

// A adds a message and a tag to a thread that B has deleted meanwhile. Unlike a child whose thread
// has not arrived yet, these have nothing to wait for.
TEST_F(Exchange, AChildOfAThreadDeletedHereIsNotStored) {
    add_thread(a.conn, uuid(1), "t");
    a_to_b = push(a.conn, b.conn, a_to_b);
    exec(b.conn, fmt::format("DELETE FROM thread WHERE id = '{}'", uuid(1)));
    add_message(a.conn, uuid(2), uuid(1), "user", "late");
    exec(a.conn, fmt::format("INSERT INTO thread_tag (thread_id, tag, tag_key, created_at) VALUES ('{}', 'Late', 'late', '2026-12-01T10:00:00.000Z')", uuid(1)));
    a_to_b = push(a.conn, b.conn, a_to_b);
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM message"), 0);
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM thread_tag"), 0);
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
    // And B's deletion reaches A, with its children.
    b_to_a = push(b.conn, a.conn, b_to_a);
    // A wrote this message itself and still loses it, because the deletion of its thread takes the
    // children along; otherwise the two stores would stay different.
    EXPECT_EQ(count(a.conn, "SELECT count(*) FROM message"), 0);
    EXPECT_EQ(synced_dump(a.conn), synced_dump(b.conn));
}

}  // namespace
}  // namespace tolvar::testing
