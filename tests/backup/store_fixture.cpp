/*
 * Builds a throwaway data folder with an open store, fills it with a small linked set of rows plus
 * one protected document file, and reads tables back as JSON text so two stores can be compared
 * line by line. The constructor opens the connection that exec, rows and seed share, so those run
 * against whichever store, keyed or plain, was opened there. The carried_tables queries are plain
 * SQL meant to be passed to rows, and some of them filter on ids that seed writes, so the two must
 * change together. The remaining helpers give repeatable folder listings and ids.
 */
#include "store_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "at_rest/at_rest.h"
#include "at_rest/protected_files.h"
#include "json.h"
#include "schedules/store.h"
#include "schema/open.h"
#include "support/migrated_store.h"

namespace tolvar::testing {

// paths is computed from dir, so dir has to be initialised first, and that follows declaration
// order in the class rather than the order written here. With a key, the key is remembered before
// the store is opened; without one, a migrated store is opened and the remembered key is left
// alone.
DataFolder::DataFolder(std::optional<std::string> key) : paths(inference::DataPaths::under(dir.path())) {
    if (key) {
        at_rest::remember_key(*key);
        auto opened = schema::open_with_key(paths.db, *key);
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow. After a failed open the test carries on with conn still in its default
        // state, and keyed is set regardless so that the destructor forgets the key.
        EXPECT_TRUE(opened.has_value());
        if (opened) conn = std::move(*opened);
        keyed = true;
    } else {
        conn = open_migrated_store(paths.db);
    }
}

DataFolder::~DataFolder() {
    // The remembered key lives outside this object, so it must be cleared or it would carry over
    // into the next test. A folder opened without a key never set one and clears nothing.
    if (keyed) at_rest::remember_key(std::nullopt);
}

// Accepts a script of several statements, as seed passes. The ASSERT returns from exec alone: the
// caller continues after a failure unless it checks for one itself.
void DataFolder::exec(const std::string& sql) {
    auto done = conn.exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error().text() << "\n" << sql;
}

// Returns one JSON array per row, as text, in the order the query gives. A statement that does not
// prepare records a test failure and yields an empty list, the same value as a query with no rows.
std::vector<std::string> DataFolder::rows(const std::string& sql) {
    std::vector<std::string> out;
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().text()) << " " << sql;
    if (!stmt) return out;
    while (*stmt->step()) {
        json::Value row = json::Value::array();
        for (int c = 0; c < stmt->column_count(); ++c) {
            // SQLite types belong to each value, not to the column, so the type is asked for every
            // cell, and before a read that could convert it. Keeping types apart lets a comparison
            // tell NULL from an empty string and 1 from "1": the cells NULL, 12.5 and Green.
            // become [null,12.5,"Green."].
            switch (sqlite3_column_type(stmt->handle(), c)) {
                case SQLITE_NULL: row.push_back(nullptr); break;
                case SQLITE_INTEGER: row.push_back(stmt->int64(c)); break;
                case SQLITE_FLOAT: row.push_back(stmt->real(c)); break;
                default: row.push_back(stmt->text(c));
            }
        }
        out.push_back(json::dump(row));
    }
    return out;
}

// Writes rows that refer to one another by fixed ids. Memory b000 has two versions, b002 retired
// at the moment b003 takes effect, and correction b005 links them. In thread b00b, messages b00f
// and b010 are both replies to b00e, which makes a branch with b010 as the active leaf.
void DataFolder::seed() {
    // memory and memory_version point at each other, so memories go in with a NULL current version
    // and are updated once the versions exist. The thread's active_leaf_id is set after its
    // messages for the same reason.
    exec(R"sql(
INSERT INTO memory (id, kind, status, current_version_id, created_at) VALUES
  ('00000000-0000-4000-8000-00000000b000', 'preference', 'active', NULL, '2026-01-01T00:00:00.000Z'),
  ('00000000-0000-4000-8000-00000000b001', 'assertion', 'active', NULL, '2026-01-01T00:00:01.000Z');
INSERT INTO memory_version (id, memory_id, content, origin_kind, origin_ref, supersedes_version_id, effective_from, created_at, retired_at) VALUES
  ('00000000-0000-4000-8000-00000000b002', '00000000-0000-4000-8000-00000000b000', 'Likes tea', 'user_entry', NULL, NULL, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', '2026-01-02T00:00:00.000Z'),
  ('00000000-0000-4000-8000-00000000b003', '00000000-0000-4000-8000-00000000b000', 'Likes green tea', 'user_correction', '00000000-0000-4000-8000-00000000b005', '00000000-0000-4000-8000-00000000b002', '2026-01-02T00:00:00.000Z', '2026-01-02T00:00:00.000Z', NULL),
  ('00000000-0000-4000-8000-00000000b004', '00000000-0000-4000-8000-00000000b001', 'Lives in Porto', 'user_entry', NULL, NULL, '2026-01-01T00:00:01.000Z', '2026-01-01T00:00:01.000Z', NULL);
UPDATE memory SET current_version_id = '00000000-0000-4000-8000-00000000b003' WHERE id = '00000000-0000-4000-8000-00000000b000';
UPDATE memory SET current_version_id = '00000000-0000-4000-8000-00000000b004' WHERE id = '00000000-0000-4000-8000-00000000b001';
INSERT INTO correction_event (id, memory_id, prior_version_id, actor, reason, occurred_at) VALUES
  ('00000000-0000-4000-8000-00000000b005', '00000000-0000-4000-8000-00000000b000', '00000000-0000-4000-8000-00000000b002', 'user', 'more exact', '2026-01-02T00:00:00.000Z');
INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, ingested_at) VALUES
  ('00000000-0000-4000-8000-00000000b006', 'h1', 'upload', 'personal', 'normal', 'ingested', '2026-01-01T00:00:02.000Z'),
  ('00000000-0000-4000-8000-00000000b007', 'h2', 'upload', 'personal', 'normal', 'ingested', '2026-01-01T00:00:03.000Z');
INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at, note, direction) VALUES
  ('00000000-0000-4000-8000-00000000b008', 'Send the report', 'Ana', '2026-02-01', 'open', 'chat', '2026-01-03T00:00:00.000Z', NULL, 'i_owe');
INSERT INTO relies_on (id, commitment_id, memory_version_id, status, created_at, retired_at) VALUES
  ('00000000-0000-4000-8000-00000000b009', '00000000-0000-4000-8000-00000000b008', '00000000-0000-4000-8000-00000000b003', 'manual', '2026-01-03T00:00:00.000Z', NULL);
INSERT INTO commitment_history (id, commitment_id, field, old_value, new_value, changed_by, changed_at) VALUES
  ('00000000-0000-4000-8000-00000000b0ff', '00000000-0000-4000-8000-00000000b008', 'due_date', '2026-01-30', '2026-02-01', 'person', '2026-01-04T00:00:00.000Z');
INSERT INTO person_alias (alias, canonical, created_at, alias_key) VALUES ('Annie', 'Ana', '2026-01-05T00:00:00.000Z', 'annie');
INSERT INTO assistant (id, name, avatar, system_prompt, params_json, tools_json, memory_enabled, builtin, created_at, updated_at) VALUES
  ('00000000-0000-4000-8000-00000000b00a', 'Cook', 'C', 'Help me cook', '{"temperature":0.7}', '[]', 1, 0, '2026-01-06T00:00:00.000Z', '2026-01-06T00:00:00.000Z');
INSERT INTO thread (id, title, assistant_id, created_at, updated_at, params_json, folder) VALUES
  ('00000000-0000-4000-8000-00000000b00b', 'Tea', '00000000-0000-4000-8000-00000000b00a', '2026-01-07T00:00:00.000Z', '2026-01-07T00:00:00.000Z', '{"temperature":0.7,"top_k":40}', 'Home');
INSERT INTO message (id, thread_id, parent_id, role, content, created_at, tps) VALUES
  ('00000000-0000-4000-8000-00000000b00e', '00000000-0000-4000-8000-00000000b00b', NULL, 'user', 'Which tea?', '2026-01-07T00:00:00.000Z', NULL),
  ('00000000-0000-4000-8000-00000000b00f', '00000000-0000-4000-8000-00000000b00b', '00000000-0000-4000-8000-00000000b00e', 'assistant', 'Green.', '2026-01-07T00:00:01.000Z', 12.5),
  ('00000000-0000-4000-8000-00000000b010', '00000000-0000-4000-8000-00000000b00b', '00000000-0000-4000-8000-00000000b00e', 'assistant', 'Black.', '2026-01-07T00:00:02.000Z', NULL);
UPDATE thread SET active_leaf_id = '00000000-0000-4000-8000-00000000b010' WHERE id = '00000000-0000-4000-8000-00000000b00b';
INSERT INTO thread_tag (thread_id, tag, tag_key, created_at) VALUES ('00000000-0000-4000-8000-00000000b00b', 'Drinks', 'drinks', '2026-01-07T00:00:00.000Z');
INSERT INTO thread (id, title, created_at, updated_at) VALUES ('00000000-0000-4000-8000-00000000b00c', 'Withheld', '2026-01-08T00:00:00.000Z', '2026-01-08T00:00:00.000Z');
INSERT INTO message (id, thread_id, role, content, created_at, withheld_from_context) VALUES
  ('00000000-0000-4000-8000-00000000b011', '00000000-0000-4000-8000-00000000b00c', 'user', 'a', '2026-01-08T00:00:00.000Z', 1),
  ('00000000-0000-4000-8000-00000000b012', '00000000-0000-4000-8000-00000000b00c', 'assistant', 'b', '2026-01-08T00:00:01.000Z', 1);
INSERT INTO thread (id, title, created_at, updated_at, private) VALUES ('00000000-0000-4000-8000-00000000b00d', 'Private', '2026-01-09T00:00:00.000Z', '2026-01-09T00:00:00.000Z', 1);
INSERT INTO schedule (id, name, expression, action, enabled, built_in, enabled_at, created_at) VALUES
  ('s1', 'Weekly review', '0 9 * * 1', 'what_is_due', 1, 0, '2026-01-10T00:00:00.000Z', '2026-01-10T00:00:00.000Z');
)sql");
    // A failure here ends seed before the document file is written.
    ASSERT_TRUE(schedules::ensure_morning_brief(conn).has_value());
    std::filesystem::create_directories(paths.source_documents);
    const std::string text = "The first document, byte for byte.\n";
    // The file is named by the id of its source_document row, which is what ties the two together.
    // The span covers the 35 bytes of text without the terminating NUL.
    ASSERT_TRUE(at_rest::write_protected(paths.source_documents / "00000000-0000-4000-8000-00000000b006",
                                         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
                    .has_value());
    // The second document's stored copy is missing: its entry is empty.
}

// Pairs each table name with the query that reads its comparable rows. Each query has an ORDER BY,
// so equal contents give equal lists. Where columns are listed, a new column joins the comparison
// only when added here, while SELECT * picks it up by itself.
const std::vector<std::pair<std::string, std::string>>& carried_tables() {
    // Built on the first call and shared afterwards, so the returned reference stays valid. The
    // thread query leaves out b00c, whose messages are withheld, and the private b00d; the message
    // query names only b00c, since seed gives b00d no messages.
    static const std::vector<std::pair<std::string, std::string>> tables = {
        {"source_document", "SELECT * FROM source_document ORDER BY id"},
        {"memory", "SELECT id, kind, status, current_version_id, created_at, use_in_answers FROM memory ORDER BY id"},
        {"memory_version",
         "SELECT id, memory_id, content, origin_kind, origin_ref, supersedes_version_id, effective_from, created_at, "
         "retired_at FROM memory_version ORDER BY id"},
        {"correction_event", "SELECT * FROM correction_event ORDER BY id"},
        {"commitment",
         "SELECT id, what, to_whom, due_date, status, origin, recorded_at, note, repeat, series_id, direction FROM "
         "commitment ORDER BY id"},
        {"relies_on", "SELECT * FROM relies_on ORDER BY id"},
        {"commitment_history", "SELECT * FROM commitment_history ORDER BY id"},
        {"person_alias", "SELECT * FROM person_alias ORDER BY alias"},
        {"assistant", "SELECT * FROM assistant WHERE builtin = 0 ORDER BY id"},
        {"thread",
         "SELECT id, title, assistant_id, model_ref, created_at, updated_at, pinned, archived, active_leaf_id, summary, "
         "summary_through_id, private, params_json, folder FROM thread WHERE id NOT IN ('00000000-0000-4000-8000-00000000b00c', '00000000-0000-4000-8000-00000000b00d') ORDER BY id"},
        {"message",
         "SELECT id, thread_id, parent_id, role, content, reasoning, attachments_json, model_ref, tokens_in, "
         "tokens_out, tps, finish, created_at, memory_refs_json, model_label, notice_kind, notice_text, ttft_ms, "
         "load_ms, document_sources_json, thinking_ms, memories_available FROM message WHERE thread_id NOT IN ('00000000-0000-4000-8000-00000000b00c') "
         "ORDER BY id"},
        {"thread_tag", "SELECT * FROM thread_tag ORDER BY thread_id, tag_key"},
        {"schedule", "SELECT * FROM schedule ORDER BY id"},
    };
    return tables;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code overload, a folder that is missing or cannot be opened gives an empty
    // list instead of throwing. Subfolders are listed by name but not entered.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    // Directory iteration has no specified order, so sorting is what makes two listings
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
}

std::string uid(std::string_view name) {
    // Its first five bytes, so ids sort as their names do, and a hash of the
    // rest for a longer name.
    std::string hex;
    // Short names are padded with 00, so these are always ten digits. The unsigned cast keeps a
    // byte of 0x80 or above at two digits; as a negative char it would widen to eight.
    for (std::size_t i = 0; i < 5; ++i)
        hex += fmt::format("{:02x}", i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    std::uint8_t rest = 0;
    // The hash wraps at 256: "thread" leaves d, which is 0x64, and "threads" gives 100 * 31 + 115
    // = 3215, which wraps to 0x8f. Longer names with the same first five bytes differ only by this
    // byte, so they can collide and do not sort by name.
    for (std::size_t i = 5; i < name.size(); ++i) rest = static_cast<std::uint8_t>(rest * 31 + name[i]);
    // Ten digits and two more fill the last group of twelve: "thread" ends in 746872656164. The
    // fixed 4 and 8 keep the version 4 UUID layout.
    return fmt::format("00000000-0000-4000-8000-{}{:02x}", hex, rest);
}

}  // namespace tolvar::testing
