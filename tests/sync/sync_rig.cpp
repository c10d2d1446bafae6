/*
 * Opens test stores, fills them with threads and messages, copies changes from one to another and
 * renders the result as comparable text. A typical path is to add rows on one connection, push
 * them to a second, then compare the two synced_dump strings. Pushing needs a device id on both
 * sides. Failures are reported through gtest, and the helpers that return a value then hand back a
 * fallback, so the calling test keeps running.
 */
#include "sync/sync_rig.h"

#include <fmt/format.h>

#include "schema/open.h"
#include "support/migrated_store.h"
#include "sync/peers.h"
#include "sync/registry.h"
#include "sync/triggers.h"

namespace tolvar::testing {

SyncFile::SyncFile(bool encrypted) {
    if (encrypted) {
        auto opened = schema::open_with_key(path(), sync_test_key);
        if (!opened) {
            ADD_FAILURE() << opened.error().message();
            return;
        }
        conn = std::move(*opened);
    } else {
        conn = open_migrated_store(path());
    }
}

std::string SyncFile::device_id() {
    auto id = sync::get_device_id(conn);
    EXPECT_TRUE(id && *id) << "sync is not on";
    return id && *id ? **id : std::string();
}

// n must not be negative. It fills the last twelve hex digits, zero padded, so uuid(26) ends in
// 00000000001a and text order follows numeric order.
std::string uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

// A failed assertion returns from this helper only; the caller carries on.
void exec(db::Connection& conn, const std::string& sql) {
    auto r = conn.exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
}

std::int64_t count(db::Connection& conn, const std::string& sql) {
    auto v = conn.query_value<std::int64_t>(sql);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().text());
    // No row also gives -1, but only a failed query fails the test.
    return v && *v ? **v : -1;
}

std::string text(db::Connection& conn, const std::string& sql) {
    auto v = conn.query_value<std::optional<std::string>>(sql);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().text());
    // Three layers are unwrapped: the query, the row and a nullable column. No row, NULL and an
    // empty string all read the same here.
    return v && *v && **v ? ***v : std::string();
}

// The timestamps are fixed, so the same call on two stores writes identical rows.
void add_thread(db::Connection& conn, const std::string& id, const std::string& title, bool is_private) {
    auto r = conn.execute(
        "INSERT INTO thread (id, title, created_at, updated_at, private) VALUES (?1, ?2, '2026-12-01T10:00:00.000Z', "
        "'2026-12-01T10:00:00.000Z', ?3)",
        id, title, is_private);
    ASSERT_TRUE(r) << r.error().text();
}

void add_message(db::Connection& conn, const std::string& id, const std::string& thread, const std::string& role,
                 const std::string& content, const char* finish) {
    // A null finish is stored as SQL NULL, which stays distinct from an empty string.
    std::optional<std::string> f;
    if (finish) f = finish;
    auto r = conn.execute(
        "INSERT INTO message (id, thread_id, role, content, created_at, finish) VALUES (?1, ?2, ?3, ?4, "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?5)",
        id, thread, role, content, f);
    ASSERT_TRUE(r) << r.error().text();
}

// Returns the sequence number to pass as after next time. If pages end at 2 and then 3, the second
// read starts after 2 and the call returns 3.
std::int64_t push(db::Connection& from, db::Connection& to, std::int64_t after, std::uint64_t limit) {
    auto to_id = sync::get_device_id(to);
    auto from_id = sync::get_device_id(from);
    EXPECT_TRUE(to_id && *to_id && from_id && *from_id);
    // EXPECT_TRUE does not stop the function, so the ids are checked again before being
    // dereferenced.
    if (!to_id || !*to_id || !from_id || !*from_id) return after;
    while (true) {
        auto page = sync::sqlite_store::read_changes_after(from, after, **to_id, limit);
        EXPECT_TRUE(page) << (page ? "" : page.error().message());
        if (!page) return after;
        std::vector<sync::merge::IncomingRow> rows;
        for (auto& item : page->items) rows.push_back(std::move(item.row));
        auto applied = sync::sqlite_store::apply_incoming_batch(to, **from_id, sync::wall_now_ms(), rows);
        EXPECT_TRUE(applied) << (applied ? "" : applied.error().message());
        // The position from before this page is returned, so a later push reads the same changes
        // again.
        if (!applied) return after;
        after = page->last_seq;
        if (!page->more) return after;
    }
}

// Rows are sorted by key within each table, so insertion order does not affect the text and two
// stores can be compared with plain string equality.
std::string synced_dump(db::Connection& conn) {
    std::string out;
    for (const auto& spec : sync::registry::tables()) {
        std::vector<std::string_view> cols(spec.key);
        cols.insert(cols.end(), spec.insert_only.begin(), spec.insert_only.end());
        for (const auto& lane : spec.lanes) cols.insert(cols.end(), lane.columns.begin(), lane.columns.end());
        std::string list, order;
        // For columns id and title this builds quote(id) || '|' || quote(title), giving a line
        // body like 'a'|'Hi'. quote turns NULL into the word NULL; a bare NULL would make the
        // whole concatenation NULL.
        for (std::size_t i = 0; i < cols.size(); ++i) list += fmt::format("{}quote({})", i ? " || '|' || " : "", cols[i]);
        for (std::size_t i = 0; i < spec.key.size(); ++i) order += fmt::format("{}{}", i ? ", " : "", spec.key[i]);
        // Rows that never travel (the built-in assistant, private threads) are left out.
        std::string where = "1 = 1";
        // The alias given here must match the one after the table name in the query below.
        for (const auto& f : sync::triggers::row_filters(spec, "t")) where += " AND " + f;
        auto r = conn.for_each(fmt::format("SELECT {} FROM {} t WHERE {} ORDER BY {}", list, spec.name, where, order),
                               [&](db::Statement& s) { out += fmt::format("{}: {}\n", spec.name, s.text(0)); });
        EXPECT_TRUE(r) << spec.name;
    }
    return out;
}

}  // namespace tolvar::testing
