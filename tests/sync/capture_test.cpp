// The registry against the migrated schema, the change-capture triggers and
// enabling with its backfill, on real store files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "settings/store.h"
#include "startup/sync_triggers.h"
#include "sync/enable.h"
#include "sync/peers.h"
#include "sync/registry.h"
#include "sync/sqlite_store.h"
#include "sync/sync_rig.h"
#include "sync/triggers.h"

namespace tolvar::testing {
namespace {

using namespace tolvar::sync;

// A lookup has to hand back the address of the entry inside `tables()` itself, not a copy, so the
// first check compares pointers. Names match exactly: a capital letter or an empty string gives
// null, and so does `sync_log`, a table of the sync machinery itself.
TEST(SyncRegistry, LookupsAndColumnClasses) {
    ASSERT_NE(registry::table("thread"), nullptr);
    EXPECT_EQ(registry::table("thread"), &registry::tables().front());
    EXPECT_EQ(registry::tables().size(), 20u);
    for (auto name : {"Thread", "sync_log", ""}) EXPECT_EQ(registry::table(name), nullptr) << name;

    using C = registry::ColumnClass;
    // `want` is empty when the registry doesn't know the column, which covers both an unregistered
    // table and a misspelt column such as `contnet`. A lane's name need not equal its column's:
    // `due_date` belongs to lane `due`. That is why the expected class carries the name too.
    struct Case {
        const char* table;
        const char* column;
        std::optional<C> want;
    } cases[] = {
        {"message", "parent_id", C{C::Derived, {}}},
        {"message", "id", C{C::Key, {}}},
        {"thread_tag", "tag", C{C::InsertOnly, {}}},
        {"commitment", "due_date", C{C::Lane, "due"}},
        {"commitment", "direction", C{C::Lane, "direction"}},
        {"setting", "updated_at", C{C::Derived, {}}},
        {"message", "contnet", std::nullopt},
        {"sync_log", "seq", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(registry::column_class(c.table, c.column), c.want) << c.table << "." << c.column;

    // The lane total is pinned next to the table total, so a lane added to or dropped from an
    // existing table shows up even though the number of tables stays the same.
    std::size_t lanes = 0;
    for (const auto& spec : registry::tables()) lanes += spec.lanes.size();
    EXPECT_EQ(lanes, 28u);
}

TEST(SyncRegistry, HashTextAndTriggerNames) {
    const auto text = triggers::schema_text();
    // The text is compared character by character because the revision hash is taken over it: a
    // change in spacing, order or quoting gives a new hash and so new trigger names. The first
    // table also shows the layout, one header line and then an indented line for each lane and for
    // the derived columns.
    EXPECT_TRUE(text.starts_with("thread|id|Uuid|[\"created_at\", \"private\"]|Tombstone|NotPrivate\n"
                                 "  meta=title+assistant_id+model_ref+params_json\n  flags=pinned+archived\n"
                                 "  derived=[\"updated_at\", \"active_leaf_id\", \"summary\", \"summary_through_id\", "
                                 "\"folder\"]\nmessage|"));
    // `thread_tag` has no lanes, so its header is followed directly by an empty `derived` line.
    // The leading newline in the search ties the match to the start of a line.
    EXPECT_NE(text.find("\nthread_tag|thread_id+tag_key|Natural|[\"tag\", \"created_at\"]|Tombstone|EveryRow\n  "
                        "derived=[]\nassistant|"),
              std::string::npos);
    // FNV-1a 64 over the text, recomputed here from the bytes.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // The bytes are read as unsigned: a signed char above 127 would be sign-extended and flip the
    // high bits of `h`. The multiplication is meant to wrap modulo 2^64, which unsigned arithmetic
    // guarantees.
    for (unsigned char b : text) h = (h ^ b) * 0x100000001b3ULL;
    // Padding to 16 digits keeps the revision at a fixed width even when the hash starts with
    // zeros.
    EXPECT_EQ(triggers::schema_rev(), fmt::format("{:016x}", h));
    const auto built = triggers::statements();
    ASSERT_EQ(built.size(), 79u);
    for (const auto& g : built) EXPECT_TRUE(g.name.starts_with("sync_trg_" + triggers::schema_rev() + "_")) << g.name;
    EXPECT_EQ(built[1].name, "sync_trg_" + triggers::schema_rev() + "_thread_meta_upd");
    // The `UPDATE OF` list holds just the columns of the `meta` lane, so a write to `summary` or
    // `updated_at` doesn't fire this trigger. The two conditions keep it silent while a batch is
    // being applied and for private threads.
    EXPECT_NE(built[1].sql.find("AFTER UPDATE OF title, assistant_id, model_ref, params_json ON thread\nFOR EACH ROW WHEN "
                                "(SELECT applying FROM sync_ctx) = 0\n  AND NEW.private = 0\nBEGIN\n"),
              std::string::npos);
}

TEST(SyncRegistry, EveryColumnExistsInTheMigratedSchema) {
    SyncFile store(false);
    for (const auto& spec : registry::tables()) {
        std::set<std::string> have;
        auto r = store.conn.for_each("SELECT name FROM pragma_table_info(?1)",
                                     [&](db::Statement& s) { have.insert(s.text(0)); }, spec.name);
        ASSERT_TRUE(r);
        // Key, insert-only, derived and lane columns are gathered into one list, so a column
        // misspelt in whichever role fails with its table and name.
        std::vector<std::string_view> all(spec.key);
        for (const auto* l : {&spec.insert_only, &spec.derived}) all.insert(all.end(), l->begin(), l->end());
        for (const auto& lane : spec.lanes) all.insert(all.end(), lane.columns.begin(), lane.columns.end());
        for (auto c : all) EXPECT_TRUE(have.contains(std::string(c))) << spec.name << "." << c;
    }
}

// A row's one identity besides its key is what sync makes two rows made
// apart converge on: a UNIQUE the schema holds and the registry does not name
// would refuse such a row on every session instead.
TEST(SyncRegistry, EveryUniqueIndexOfASyncedTableIsItsKeyOrItsUniqueValues) {
    SyncFile store(false);
    for (const auto& spec : registry::tables()) {
        std::vector<std::string> indexes;
        // `unique` is an SQL keyword, hence the brackets. The list also holds the indexes SQLite
        // creates by itself for PRIMARY KEY and UNIQUE constraints, so the key is expected among
        // the results.
        ASSERT_TRUE(store.conn.for_each("SELECT name FROM pragma_index_list(?1) WHERE [unique] = 1",
                                        [&](db::Statement& s) { indexes.push_back(s.text(0)); }, spec.name));
        std::set<std::vector<std::string>> found;
        for (const auto& index : indexes) {
            std::vector<std::string> columns;
            // Column lists are compared as vectors, so order counts: an index on (`tag_key`,
            // `thread_id`) would not match the key `thread_id`+`tag_key`. Sorting by `seqno` gives
            // the order within the index.
            ASSERT_TRUE(store.conn.for_each("SELECT name FROM pragma_index_info(?1) ORDER BY seqno",
                                            [&](db::Statement& s) { columns.push_back(s.text(0)); }, index));
            found.insert(std::move(columns));
        }
        std::set<std::vector<std::string>> named{{spec.key.begin(), spec.key.end()}};
        if (!spec.unique.empty()) named.insert({spec.unique.begin(), spec.unique.end()});
        // Equality of the two sets checks both directions: a unique index the registry doesn't
        // name fails, and so does a named identity without an index behind it.
        EXPECT_EQ(found, named) << spec.name;
    }
}

// Sync is enabled before a test writes its rows, so what these tests find in `sync_log` and
// `sync_meta` for those rows comes from the triggers and not from a backfill.
class Capture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(enable::enable(store.conn)); }
    // Returns a count and not a yes or no, so that an expected 1 also proves that repeated changes
    // to a row leave a single log entry.
    std::int64_t logged(const std::string& tbl, const std::string& pk) {
        return count(store.conn, fmt::format("SELECT count(*) FROM sync_log WHERE tbl = '{}' AND pk = '{}'", tbl, pk));
    }
    // Meant for a row that has a log entry; the tests check that with `logged` or follow a write
    // that makes one. A larger value means a later place in the log.
    std::int64_t seq(const std::string& tbl, const std::string& pk) {
        return count(store.conn, fmt::format("SELECT seq FROM sync_log WHERE tbl = '{}' AND pk = '{}'", tbl, pk));
    }
    SyncFile store{false};
};

TEST_F(Capture, InstallsOnceAndReplacesAPartialSet) {
    const auto glob = "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name GLOB 'sync_trg_*'";
    EXPECT_EQ(count(store.conn, glob), 79);
    EXPECT_EQ(triggers::install_triggers(store.conn), false);
    auto again = enable::enable(store.conn);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->was_on);
    EXPECT_FALSE(again->triggers_changed);
    // With one of the 79 triggers gone the rest still carry the current revision, so the installer
    // can't settle for finding some trigger with that prefix.
    exec(store.conn, fmt::format("DROP TRIGGER sync_trg_{}_setting_del", triggers::schema_rev()));
    EXPECT_EQ(triggers::install_triggers(store.conn), true);
    EXPECT_EQ(count(store.conn, glob), 79);

    // A trigger of the same name whose filter differs (an older build's
    // setting keys) is replaced too; the interview's progress then travels.
    const auto name = text(store.conn, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name GLOB '*_setting_*_ins'");
    ASSERT_FALSE(name.empty());
    exec(store.conn, fmt::format("DROP TRIGGER {}", name));
    exec(store.conn, fmt::format("CREATE TRIGGER {} AFTER INSERT ON setting FOR EACH ROW WHEN NEW.key = 'interview_progress' "
                                 "BEGIN SELECT 1; END",
                                 name));
    EXPECT_EQ(triggers::install_triggers(store.conn), true);
    // The second call proves that the text SQLite stores equals the text the installer compares
    // with; otherwise each start would replace the set again.
    EXPECT_EQ(triggers::install_triggers(store.conn), false);
    // The planted trigger watched another key and did nothing, so a log entry for `interview` can
    // only come from the replacement.
    exec(store.conn, "INSERT INTO setting (key, value_json, updated_at) VALUES ('interview', '{}', 'x')");
    EXPECT_EQ(logged("setting", "interview"), 1);
}

// Each start checks the installed set through the writer: a set left by an
// older build (another hash, one trigger missing) is replaced once, the next
// start changes nothing, and a store with sync off gets none.
TEST(SyncStartUp, EveryStartLeavesExactlyTheBuiltSet) {
    const auto all = std::string("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name GLOB 'sync_trg_*'");
    // Both counts are needed. The setup below drops one trigger and adds a foreign one, so the
    // total is 78 + 1 = 79 even before the repair; the count for the current revision is what
    // tells the two states apart.
    const auto current = all + fmt::format(" AND name GLOB 'sync_trg_{}_*'", triggers::schema_rev());
    SyncFile file{true};
    db::ChatDb db(std::move(file.conn));
    // The connection now belongs to `db`, so `file.conn` must not be used after the move and each
    // query goes through `with_conn`.
    auto on_db = [&](auto f) { return db.with_conn([&](db::Connection& c) -> Result<std::int64_t> { return f(c); }); };

    EXPECT_FALSE(startup::install_sync_triggers(db));
    EXPECT_EQ(on_db([&](auto& c) { return count(c, all); }), 0);

    // The 0 is just something to return: the outer ASSERT_TRUE tests whether the call succeeded,
    // not the number. Inside the lambda EXPECT is used because ASSERT returns without a value and
    // would not compile here.
    ASSERT_TRUE(on_db([](auto& c) -> std::int64_t {
        EXPECT_TRUE(enable::enable(c));
        exec(c, fmt::format("DROP TRIGGER sync_trg_{}_thread_del", triggers::schema_rev()));
        exec(c, "CREATE TRIGGER sync_trg_00000000000000ff_thread_del AFTER DELETE ON thread BEGIN SELECT 1; END");
        return 0;
    }));
    EXPECT_TRUE(startup::install_sync_triggers(db));
    EXPECT_EQ(on_db([&](auto& c) { return count(c, all); }), 79);
    EXPECT_EQ(on_db([&](auto& c) { return count(c, current); }), 79);
    EXPECT_FALSE(startup::install_sync_triggers(db));
    EXPECT_EQ(on_db([&](auto& c) { return count(c, current); }), 79);

    // A released store is a failure the start goes on from.
    auto conn = db.release();
    EXPECT_FALSE(startup::install_sync_triggers(db));
}

TEST_F(Capture, WhatIsLoggedAndWhatIsNot) {
    add_thread(store.conn, uuid(1), "open");
    add_thread(store.conn, uuid(2), "secret", true);
    add_message(store.conn, uuid(10), uuid(2), "user", "hidden");
    // The null marks a reply that is not finished. Such a row stays out of the log until `finish`
    // is set, so a half-written text is not queued.
    add_message(store.conn, uuid(11), uuid(1), "assistant", "typing", nullptr);
    exec(store.conn, "INSERT INTO setting (key, value_json, updated_at) VALUES ('web_search_enabled', 'true', 'x'), "
                     "('language', '\"de\"', 'x')");
    EXPECT_EQ(logged("thread", uuid(1)), 1);
    EXPECT_EQ(logged("thread", uuid(2)), 0);
    EXPECT_EQ(logged("message", uuid(10)), 0);
    EXPECT_EQ(logged("message", uuid(11)), 0);
    EXPECT_EQ(logged("setting", "web_search_enabled"), 0);
    EXPECT_EQ(logged("setting", "language"), 1);
    exec(store.conn, fmt::format("UPDATE thread SET title = 'still secret' WHERE id = '{}'", uuid(2)));
    EXPECT_EQ(logged("thread", uuid(2)), 0);

    // Finishing the reply stamps its body lane only and queues it.
    exec(store.conn, fmt::format("UPDATE message SET finish = 'stop' WHERE id = '{}'", uuid(11)));
    EXPECT_EQ(logged("message", uuid(11)), 1);
    EXPECT_EQ(text(store.conn, fmt::format("SELECT group_concat(lane) FROM sync_meta WHERE pk = '{}'", uuid(11))), "body");

    // A same-value update still moves the entry behind every other one.
    const auto before = seq("thread", uuid(1));
    exec(store.conn, fmt::format("UPDATE thread SET title = 'open' WHERE id = '{}'", uuid(1)));
    EXPECT_EQ(logged("thread", uuid(1)), 1);
    // Before the update the log order is thread, `language`, message; after it the thread comes
    // last. The entry takes a new `seq` while the count stays at 1.
    EXPECT_GT(seq("thread", uuid(1)), seq("message", uuid(11)));
    EXPECT_GT(seq("thread", uuid(1)), before);
    // Derived columns record nothing.
    const auto now_seq = seq("thread", uuid(1));
    exec(store.conn, fmt::format("UPDATE thread SET summary = 's', updated_at = 'y' WHERE id = '{}'", uuid(1)));
    EXPECT_EQ(seq("thread", uuid(1)), now_seq);

    // While a batch applies the triggers stay quiet.
    exec(store.conn, "UPDATE sync_ctx SET applying = 1");
    exec(store.conn, fmt::format("UPDATE thread SET title = 'quiet' WHERE id = '{}'", uuid(1)));
    EXPECT_EQ(seq("thread", uuid(1)), now_seq);
    // The flag stays set until it is cleared, and the delete below has to be captured again.
    exec(store.conn, "UPDATE sync_ctx SET applying = 0");

    // A delete leaves its tombstone and takes the stamps.
    exec(store.conn, fmt::format("DELETE FROM thread WHERE id = '{}'", uuid(1)));
    EXPECT_EQ(count(store.conn, fmt::format("SELECT count(*) FROM sync_tomb WHERE tbl = 'thread' AND pk = '{}'", uuid(1))), 1);
    EXPECT_EQ(count(store.conn, fmt::format("SELECT count(*) FROM sync_meta WHERE tbl = 'thread' AND pk = '{}'", uuid(1))), 0);
    // Two rows that can't be used, one naming an unregistered table and one with a negative clock
    // value. The reader has to skip them without failing. The single result also shows that
    // message 11, which belonged to the deleted thread, adds no tombstone of its own.
    exec(store.conn, "INSERT INTO sync_tomb (tbl, pk, hlc, dev, deleted_ms) VALUES ('nope', 'x', 1, 'd', 1), "
                     "('setting', 'y', -1, 'd', 1)");
    auto tombs = sqlite_store::read_tombstones(store.conn);
    ASSERT_TRUE(tombs);
    ASSERT_EQ(tombs->size(), 1u);
    EXPECT_EQ((*tombs)[0].pk, uuid(1));
    EXPECT_EQ((*tombs)[0].stamp.dev, store.device_id());

    // The stored clock never moves back.
    auto clock = sqlite_store::read_clock(store.conn);
    ASSERT_TRUE(clock);
    // Writing an earlier time is reported as a success but has no effect, so a caller can't tell
    // from the result whether the clock moved.
    ASSERT_TRUE(sqlite_store::write_clock(store.conn, {clock->ms - 5, 0}));
    EXPECT_EQ(sqlite_store::read_clock(store.conn), clock);
}

TEST_F(Capture, StampsFollowTheClock) {
    // Taken before the insert, so it is a lower bound for the stamp.
    const std::int64_t now = wall_now_ms();
    add_thread(store.conn, uuid(1), "t");
    auto stamps = count(store.conn, fmt::format("SELECT max(hlc) >> 16 FROM sync_meta WHERE pk = '{}'", uuid(1)));
    // The SQL clock truncates; every device uses it, so 1 ms low is allowed.
    EXPECT_GE(stamps, now - 1);
    // The insert stamps the thread's two lanes, `meta` and `flags`, and each gets its own clock
    // value even within one millisecond. The stored clock then equals the highest stamp handed
    // out.
    EXPECT_EQ(count(store.conn, fmt::format("SELECT count(DISTINCT hlc) FROM sync_meta WHERE pk = '{}'", uuid(1))), 2);
    EXPECT_EQ(count(store.conn, "SELECT hlc FROM sync_clock"),
              count(store.conn, "SELECT max(hlc) FROM sync_meta"));
}

// The stores write with upserts; the one that fires a trigger imposes its
// conflict policy on the trigger's own statements, so a second write of a
// stamped row must still move its stamp instead of failing.
TEST_F(Capture, AnUpsertOfAStampedRowMovesItsStamp) {
    settings::SettingsStore settings(store.conn);
    // Reads the whole `hlc`, not just its milliseconds: two writes in the same millisecond differ
    // only in the low 16 bits.
    const auto stamp = [&] {
        return count(store.conn, "SELECT hlc FROM sync_meta WHERE tbl = 'setting' AND pk = 'language' AND lane = 'value'");
    };
    ASSERT_TRUE(settings.put_json("language", "de"));
    const auto first = stamp();
    ASSERT_TRUE(settings.put_json("language", "ar")) << "the second write of a synced setting";
    EXPECT_GT(stamp(), first);
    EXPECT_EQ(logged("setting", "language"), 1);
    EXPECT_EQ(text(store.conn, "SELECT value_json FROM setting WHERE key = 'language'"), "\"ar\"");
}

TEST(SyncEnable, BackfillsInChunksAndResumes) {
    SyncFile store(false);
    exec(store.conn, "INSERT INTO device_link_pref (key, value) VALUES ('device_id', 'feedfacefeedfacefeedfacefeedface')");
    // 4500 rows are more than two chunks of 2000 hold, so this table needs two full chunks and a
    // partial one. They are written before sync is enabled, so no trigger has stamped them.
    exec(store.conn, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4500) INSERT INTO "
                     "person_alias (alias, canonical, created_at, alias_key) SELECT 'a' || i, 'c' || i, "
                     "'2026-01-02T03:04:05.678Z', 'a' || i FROM n");
    add_thread(store.conn, uuid(1), "t");
    add_thread(store.conn, uuid(2), "secret", true);
    exec(store.conn, "INSERT INTO setting (key, value_json, updated_at) VALUES ('quick_prompts', '[]', 'not a time'), "
                     "('web_search_enabled', 'true', 'x')");
    // Two user turns under one parent: the later is an edit.
    add_message(store.conn, uuid(20), uuid(1), "user", "first");
    add_message(store.conn, uuid(21), uuid(1), "user", "edited");

    // Without a begun enabling a chunk is an error, not a chunk of zero rows, so a caller can't
    // mistake it for a finished backfill.
    auto none = enable::backfill_chunk(store.conn, 10);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is<errors::NotImplemented>());

    auto begun = enable::enable_begin(store.conn);
    ASSERT_TRUE(begun);
    EXPECT_FALSE(begun->was_on);
    EXPECT_TRUE(begun->triggers_changed);
    EXPECT_EQ(begun->messages_annotated, 1u);
    // 4500 aliases, one thread, one setting and two messages. The private thread and
    // `web_search_enabled` are left out of the total, just as the triggers leave them out of the
    // log.
    EXPECT_EQ(begun->progress.total, 4500u + 1 + 1 + 2);
    // An id that is already stored is kept; enabling doesn't replace it with a new one.
    EXPECT_EQ(store.device_id(), "feedfacefeedfacefeedfacefeedface");
    EXPECT_EQ(text(store.conn, fmt::format("SELECT fork FROM message WHERE id = '{}'", uuid(21))), "edit");
    EXPECT_EQ(text(store.conn, fmt::format("SELECT fork FROM message WHERE id = '{}'", uuid(20))), "");

    std::vector<std::uint64_t> chunks;
    for (int i = 0; i < 6; ++i) chunks.push_back(*enable::backfill_chunk(store.conn, 2000));
    // A chunk doesn't run on into the next table: the thread fills one of 1 and the messages one
    // of 2 although 2000 were allowed. Then come the aliases as 2000, 2000 and 500, and last the
    // setting. The sum is 4504, the announced total.
    EXPECT_EQ(chunks, (std::vector<std::uint64_t>{1, 2, 2000, 2000, 500, 1}));
    EXPECT_EQ(*enable::backfill_chunk(store.conn, 0), 0u);

    // Stamps come from the row's own time; a row without one is stamped now.
    EXPECT_EQ(count(store.conn, "SELECT hlc FROM sync_meta WHERE tbl = 'person_alias' AND pk = 'a7'"),
              std::int64_t{1767323045678} << 16);
    // `not a time` can't be parsed, so this row takes the fallback. The minute of slack allows for
    // a slow run.
    EXPECT_GE(count(store.conn, "SELECT hlc >> 16 FROM sync_meta WHERE tbl = 'setting'"), wall_now_ms() - 60000);
    EXPECT_EQ(count(store.conn, "SELECT count(DISTINCT dev) FROM sync_meta"), 1);
    // Enabling again after the last chunk finds nothing left: no row is stamped a second time, and
    // the progress stays complete.
    auto done = enable::enable(store.conn);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->was_on);
    EXPECT_EQ(done->rows_backfilled, 0u);
    EXPECT_EQ(done->progress.done, done->progress.total);
}

}  // namespace
}  // namespace tolvar::testing
