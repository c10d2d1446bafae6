// The migration list: every table, index, trigger and full-text table arrives
// at its own version, the final columns are the owners', and the data steps
// do what they say.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "memory/embedding_refusals.h"
#include "memory/records.h"
#include "memory/remember.h"
#include "schema/open.h"
#include "store_support.h"
#include "support/temp_dir.h"

namespace tolvar {
namespace {

using testing::TempDir;

// One schema object and the migration that makes it. Type and name together are compared with what
// schema_names reads, so they must be spelled as it gives them.
struct Named {
    int version;
    // Either sqlite_master's own word (table, index, trigger, view) or "fts5", the word
    // schema_names puts in place of "table" for a full-text table.
    const char* type;
    const char* name;
};

// Every name the migration list creates, with the version that creates it.
const Named expected_names[] = {
    {1, "table", "source_document"}, {1, "table", "extraction_run"}, {1, "table", "candidate"},
    {1, "table", "memory"}, {1, "table", "memory_version"}, {1, "table", "correction_event"},
    {1, "table", "derived_artefact"}, {1, "table", "audit_event"}, {1, "table", "rejection_record"},
    {1, "table", "deletion_record"}, {1, "index", "idx_extraction_run_source_document"},
    {1, "index", "idx_candidate_extraction_run"}, {1, "index", "idx_candidate_source_document"},
    {1, "index", "idx_memory_version_memory"}, {1, "index", "idx_correction_event_memory"},
    {1, "index", "idx_derived_artefact_version"}, {1, "index", "idx_audit_event_entity"},
    {1, "index", "idx_rejection_record_source_document"}, {1, "index", "idx_deletion_record_entity"},
    {1, "table", "commitment"}, {1, "table", "relies_on"}, {1, "table", "commitment_history"},
    {1, "index", "idx_relies_on_commitment"}, {1, "index", "idx_relies_on_memory_version"},
    {1, "index", "idx_commitment_history_commitment"}, {1, "table", "interrupted_operation"},
    {1, "index", "idx_interrupted_operation_type"},
    {2, "table", "request_outcome"},
    {3, "fts5", "memory_search"}, {3, "trigger", "memory_version_ai"}, {3, "trigger", "memory_version_ad"},
    {3, "trigger", "memory_version_au"},
    {5, "table", "consequence_item"}, {5, "index", "idx_consequence_item_correction"},
    {6, "table", "correction_affected_commitment"}, {6, "index", "idx_correction_affected_commitment_correction"},
    {7, "table", "correction_unchecked_commitment"},
    {7, "index", "idx_correction_unchecked_commitment_correction"},
    {8, "table", "feedback_draft"}, {8, "table", "feedback_app_start"}, {8, "table", "feedback_abnormal_exit"},
    {8, "table", "feedback_ask"}, {8, "index", "idx_feedback_ask_asked_at"}, {8, "table", "feedback_baseline"},
    {8, "table", "feedback_device"},
    {9, "table", "storage_protection_setting"},
    {10, "table", "assistant"}, {10, "table", "thread"}, {10, "index", "thread_list"}, {10, "table", "message"},
    {10, "index", "message_thread"}, {10, "index", "message_parent"}, {10, "fts5", "thread_fts"},
    {10, "trigger", "message_fts_ai"}, {10, "trigger", "message_fts_ad"}, {10, "trigger", "message_fts_au"},
    {10, "table", "setting"},
    {12, "table", "network_event"}, {12, "index", "network_event_at"}, {12, "index", "network_event_session"},
    {12, "table", "network_grant"}, {12, "table", "network_purpose_mode"}, {12, "table", "network_pref"},
    {15, "table", "memory_usage"}, {15, "index", "memory_usage_recent"}, {15, "index", "memory_usage_message"},
    {16, "table", "memory_profile"},
    {19, "table", "cloud_send"}, {19, "index", "cloud_send_ledger"}, {19, "table", "cloud_send_memory"},
    {19, "index", "cloud_send_memory_by_memory"},
    {22, "table", "commitment_suggestion"}, {22, "index", "commitment_suggestion_message"},
    {22, "index", "commitment_suggestion_pending"},
    {24, "index", "commitment_series"},
    {25, "table", "thread_tag"}, {25, "index", "idx_thread_tag_key"},
    {26, "table", "person_alias"},
    {27, "table", "memory_vector"}, {27, "index", "idx_memory_vector_model"}, {27, "index", "idx_memory_vector_memory"},
    {30, "table", "support_outbox"}, {30, "index", "support_outbox_created"},
    {31, "table", "local_api_key"},
    {33, "table", "device_link_peer"}, {33, "table", "device_link_pref"}, {33, "table", "device_link_chat"},
    {33, "index", "idx_device_link_chat_thread"},
    {37, "table", "tool_action"}, {37, "index", "tool_action_by_time"}, {37, "index", "tool_action_by_thread"},
    {38, "table", "mcp_server"},
    {42, "trigger", "memory_time_defaults"}, {42, "trigger", "memory_source_follows_version_update"},
    {42, "trigger", "memory_source_follows_version_insert"}, {42, "table", "document_passage"},
    {42, "index", "idx_document_passage_source"}, {42, "fts5", "document_search"},
    {43, "table", "document_passage_vector"}, {43, "index", "idx_document_passage_vector_model"},
    {44, "table", "outbound_mask"},
    {45, "table", "knowledge_folder"}, {45, "table", "knowledge_file"}, {45, "table", "knowledge_passage"},
    {45, "table", "knowledge_embed_choice"}, {45, "index", "idx_knowledge_file_folder"},
    {45, "index", "idx_knowledge_passage_file"}, {45, "index", "idx_knowledge_passage_model"},
    {46, "table", "webhook"},
    {51, "table", "sync_self"}, {51, "table", "sync_clock"}, {51, "table", "sync_ctx"}, {51, "table", "sync_meta"},
    {51, "table", "sync_tomb"}, {51, "table", "sync_log"}, {51, "table", "sync_peer"}, {51, "table", "sync_blob"},
    {52, "table", "skill"}, {52, "index", "skill_assistant"}, {52, "table", "api"},
    {54, "table", "schedule"}, {54, "table", "schedule_claim"}, {54, "table", "schedule_run"},
    {54, "index", "schedule_run_started"},
    {57, "index", "thread_order"}, {57, "index", "message_root"}, {57, "index", "message_compare"},
    {58, "index", "memory_version_owner"}, {58, "index", "commitment_state"}, {58, "index", "relies_on_version_state"},
    {59, "index", "memory_newest"}, {59, "index", "memory_version_root"},
    {60, "table", "sync_held"}, {60, "index", "sync_held_owner"}, {60, "index", "sync_held_age"},
    {62, "view", "memory_root_class"}, {62, "index", "memory_version_extracted_root"},
    {62, "trigger", "memory_has_content_insert"},
    {62, "trigger", "memory_has_content_current"}, {62, "trigger", "memory_has_content_version_insert"},
    {62, "trigger", "memory_has_content_version_update"}, {62, "trigger", "memory_has_content_version_delete"},
    {62, "trigger", "memory_source_class_memory_insert"}, {62, "trigger", "memory_source_class_version_insert"},
    {62, "trigger", "memory_source_class_version_update"}, {62, "trigger", "memory_source_class_version_delete"},
    {62, "trigger", "memory_source_class_candidate_insert"}, {62, "trigger", "memory_source_class_candidate_update"},
    {62, "trigger", "memory_source_class_candidate_delete"}, {62, "trigger", "memory_source_class_document_insert"},
    {62, "trigger", "memory_source_class_document_update"}, {62, "trigger", "memory_source_class_document_delete"},
    {63, "index", "memory_facets"},
    {64, "index", "memory_withheld"},
    {65, "index", "memory_version_extracted"}, {65, "index", "source_document_origin"},
    {66, "index", "message_reply_unfinished"},
    {68, "table", "sync_refused"},
    {69, "table", "knowledge_skip"},
    {71, "index", "knowledge_skip_by_bytes"},
    {73, "trigger", "memory_source_follows_arriving_version"},
    {76, "table", "sync_refused_here"},
    {77, "trigger", "memory_source_follows_version_origin"}, {77, "trigger", "document_passage_ai"},
    {77, "trigger", "document_passage_ad"}, {77, "trigger", "document_passage_au"},
    {78, "table", "embedding_refusal"}, {78, "index", "embedding_refusal_memory"},
    {78, "index", "embedding_refusal_passage"}, {78, "index", "embedding_refusal_knowledge"},
    {79, "table", "sync_restored_stamp"}, {79, "index", "document_passage_one_passage"},
    {80, "table", "sync_withheld"},
    {81, "trigger", "embedding_refusal_memory_text"}, {81, "trigger", "embedding_refusal_passage_text"},
};

// Columns added after a table was made, by version.
const std::map<int, std::vector<std::pair<const char*, const char*>>> added_columns = {
    {4, {{"extraction_run", "candidates_written"}, {"extraction_run", "quarantined_written"}, {"extraction_run", "dropped_count"}}},
    {13, {{"memory", "use_in_answers"}, {"message", "withheld_from_context"}}},
    {18, {{"message", "no_covering_memory"}}},
    {19, {{"message", "model_label"}, {"message", "notice_kind"}, {"message", "notice_text"}}},
    {20, {{"candidate", "kind"}}},
    {21, {{"thread", "private"}}},
    {23, {{"thread", "params_json"}}},
    {24, {{"commitment", "repeat"}, {"commitment", "series_id"}}},
    {26, {{"commitment", "direction"}}},
    {29, {{"message", "compare_answer"}}},
    {36, {{"device_link_peer", "kind"}}},
    {39, {{"message", "ttft_ms"}, {"message", "load_ms"}}},
    {42, {{"memory", "valid_from"}, {"memory", "valid_to"}, {"memory", "recorded_at"}, {"memory", "superseded_by"}, {"memory", "source"}}},
    {43, {{"document_passage", "char_start"}, {"document_passage", "char_end"}, {"message", "document_sources_json"}}},
    {51, {{"message", "authored_parent_id"}, {"message", "fork"}}},
    {53, {{"thread", "folder"}}},
    {55, {{"message", "thinking_ms"}, {"message", "memories_available"}}},
    {62, {{"memory", "source_class"}, {"memory", "has_content"}}},
    {70, {{"knowledge_skip", "sha256"}}},
    {75, {{"commitment", "merged_into"}}},
    {81, {{"embedding_refusal", "text_sha256"}}},
};

// Gives the (type, name) pairs of the objects a migration made by name. Left out are SQLite's own
// objects, the automatic indexes, whose sql is NULL, and the helper tables FTS5 makes beside each
// full-text table: memory_search brings memory_search_data, memory_search_idx and others, which
// would otherwise show up as names no one listed.
std::set<std::pair<std::string, std::string>> schema_names(db::Connection& conn) {
    std::set<std::pair<std::string, std::string>> names;
    (void)conn.for_each(
        "SELECT CASE WHEN sql LIKE 'CREATE VIRTUAL TABLE%USING fts5%' THEN 'fts5' ELSE type END, name "
        "FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND sql IS NOT NULL "
        "AND NOT (type = 'table' AND name IN (SELECT m.name || s FROM sqlite_master m, "
        "(SELECT '_data' AS s UNION SELECT '_idx' UNION SELECT '_docsize' UNION SELECT '_config' UNION SELECT '_content') "
        "WHERE m.sql LIKE 'CREATE VIRTUAL TABLE%'))",
        [&](db::Statement& row) { names.insert({row.text(0), row.text(1)}); });
    return names;
}

bool has_column(db::Connection& conn, const std::string& table, const std::string& column) {
    return conn.query_value<std::int64_t>("SELECT count(*) FROM pragma_table_info(?1) WHERE name = ?2", table, column)
               .value()
               .value() == 1;
}

// Sorted by cid, the column's place in the table, so a comparison checks the order as well as the
// names. A table that does not exist gives an empty list.
std::vector<std::string> columns_of(db::Connection& conn, const std::string& table) {
    std::vector<std::string> columns;
    (void)conn.for_each("SELECT name FROM pragma_table_info(?1) ORDER BY cid",
                        [&](db::Statement& row) { columns.push_back(row.text(0)); }, table);
    return columns;
}

TEST(Migrations, ListHasSixtySixEntries) {
    // The two numbers must agree: entry v - 1 of the list takes a store to version v, so the last
    // entry gives the current version. A new migration moves both, along with the loop bound and
    // the user_version checks in this file.
    EXPECT_EQ(schema::migrations().size(), 81u);
    EXPECT_EQ(schema::current_version(), 81);
}

// Runs the list one migration at a time and checks that each name and each
// added column appears exactly at its version and not before.
TEST(Migrations, EachNameArrivesAtItsVersion) {
    // The entries are run by hand on a bare in-memory connection, so the schema can be read
    // between one step and the next; opening a store through schema::open_with_key would run them
    // in one go.
    auto conn = db::Connection::open_memory().value();
    // SQLite sets this for each connection, so it is set here before the first step, and the steps
    // run with references enforced.
    ASSERT_TRUE(conn.exec("PRAGMA foreign_keys = ON"));
    // The names present after the previous step. It starts empty, so everything version 1 makes
    // counts as added.
    std::set<std::pair<std::string, std::string>> before;
    auto list = schema::migrations();
    for (int v = 1; v <= 81; ++v) {
        // Versions count from 1 and the list from 0. The assertion ends the test at the first
        // failing step, because later ones build on the tables it should have made.
        ASSERT_TRUE(conn.exec(list[v - 1])) << "migration " << v << ": " << conn.last_error().text();
        auto now = schema_names(conn);
        // What this step brought: the names there now that were not there before. An object
        // dropped and made again within one step is in both sets and so does not count as added.
        std::set<std::pair<std::string, std::string>> added;
        for (const auto& n : now)
            if (!before.contains(n)) added.insert(n);
        // Stays empty for a version that has no line in expected_names, such as 4 or 11, and such
        // a step must then add no name at all.
        std::set<std::pair<std::string, std::string>> wanted;
        for (const auto& e : expected_names)
            if (e.version == v) wanted.insert({e.type, e.name});
        // A rebuild drops and re-makes a name; it must already have existed.
        for (const auto& n : before) EXPECT_TRUE(now.contains(n)) << n.second << " vanished at " << v;
        // Compares whole sets, so a name made but not listed fails just as a listed name that was
        // not made.
        EXPECT_EQ(added, wanted) << "at version " << v;
        // A version without an entry in added_columns, such as 5, goes straight on.
        if (auto it = added_columns.find(v); it != added_columns.end()) {
            for (auto [table, column] : it->second) EXPECT_TRUE(has_column(conn, table, column)) << table << "." << column;
        }
        // Moved, not copied: the set is not read again in this round, and the next round builds
        // its own.
        before = std::move(now);
    }
    // Closes a gap the loop leaves. A line written twice in expected_names, or one with a version
    // outside 1 to 81, would not show in the set comparisons but makes the array longer than the
    // set of names.
    EXPECT_EQ(before.size(), std::size(expected_names));
    EXPECT_EQ(conn.query_value<std::string>("PRAGMA foreign_key_check").value(), std::nullopt);
}

// Opens a new store the ordinary way, through the whole list, and compares the end state: full
// column lists for the tables below, and column counts for three wide ones.
TEST(Migrations, FreshStoreHasTheOwnersColumns) {
    TempDir dir;
    auto conn = schema::open_with_key(dir / "tolvar.sqlite3", std::nullopt).value();
    EXPECT_EQ(testing::user_version(conn), 81);

    // SQLite puts an added column at the end of the table, so the tail of this list follows the
    // versions in added_columns: withheld_from_context from 13, no_covering_memory from 18, and so
    // on to memories_available from 55.
    EXPECT_EQ(columns_of(conn, "message"),
              (std::vector<std::string>{"n", "id", "thread_id", "parent_id", "role", "content", "reasoning",
                                        "attachments_json", "model_ref", "tokens_in", "tokens_out", "tps", "finish",
                                        "created_at", "memory_refs_json", "withheld_from_context",
                                        "no_covering_memory", "model_label", "notice_kind", "notice_text",
                                        "compare_answer", "ttft_ms", "load_ms", "document_sources_json",
                                        "authored_parent_id", "fork", "thinking_ms", "memories_available"}));
    // The same growth by version: use_in_answers came at 13, the five from valid_from to source at
    // 42, and the last two at 62.
    EXPECT_EQ(columns_of(conn, "memory"),
              (std::vector<std::string>{"id", "kind", "status", "current_version_id", "created_at", "use_in_answers",
                                        "valid_from", "valid_to", "recorded_at", "superseded_by", "source", "source_class",
                                        "has_content"}));
    // The last three columns came at versions 21, 23 and 53.
    EXPECT_EQ(columns_of(conn, "thread"),
              (std::vector<std::string>{"id", "title", "assistant_id", "model_ref", "created_at", "updated_at",
                                        "pinned", "archived", "active_leaf_id", "summary", "summary_through_id",
                                        "private", "params_json", "folder"}));
    // Tests write to this table with INSERT ... VALUES and no column list, which needs one value
    // for each column in this order; a new or moved column breaks those inserts.
    EXPECT_EQ(columns_of(conn, "interrupted_operation"),
              (std::vector<std::string>{"id", "operation_type", "entity_id", "last_completed_step", "started_at",
                                        "updated_at"}));
    // Test inserts into this table name their columns and leave out redirect_hops, bytes_out and
    // bytes_in, so those three must be able to go without a given value.
    EXPECT_EQ(columns_of(conn, "network_event"),
              (std::vector<std::string>{"id", "at_ms", "session_id", "host", "redirect_hops", "purpose", "category",
                                        "bytes_out", "bytes_in", "outcome", "detail", "confirmed_text"}));
    // For these three tables the number of columns is compared, not their names. A table that was
    // missing would give 0.
    EXPECT_EQ(columns_of(conn, "sync_peer").size(), 19u);
    EXPECT_EQ(columns_of(conn, "cloud_send").size(), 18u);
    EXPECT_EQ(columns_of(conn, "tool_action").size(), 16u);

    // Seeds: the built-in assistant with the newer prompt, the ledger's start.
    auto prompt = conn.query_value<std::string>("SELECT system_prompt FROM assistant WHERE id = 'tolvar' AND builtin = 1");
    // The result must hold a row before the lines below read through it; without the built-in
    // assistant the test stops here.
    ASSERT_TRUE(prompt.value());
    EXPECT_TRUE(prompt.value()->starts_with("You are Tolvar, a helpful assistant"));
    // The opening words and the length together pin the prompt without writing it all out here.
    // The length is in bytes, so any edit that changes it needs a new number.
    EXPECT_EQ(prompt.value()->size(), 485u);
    auto start = conn.query_value<std::string>("SELECT value FROM network_pref WHERE key = 'records_start_ms'").value();
    ASSERT_TRUE(start);
    // Whole seconds turned into milliseconds: the value is kept as text and its last three digits
    // are zeros.
    EXPECT_TRUE(start->ends_with("000"));
    // Cuts those zeros off to get seconds back: "1714564800000" becomes 1714564800.
    auto seconds = std::stoll(start->substr(0, start->size() - 3));
    // The value is taken while the store is being made, a little before this line runs. The margin
    // of 60 seconds lets a slow machine pass, while a fixed time in the migration would fail.
    EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(std::time(nullptr)), 60.0);
    // Version 16 makes this table but puts no row in it.
    EXPECT_EQ(conn.query_value<std::int64_t>("SELECT count(*) FROM memory_profile").value(), 0);
}

// Two parts: first each ordinary purpose is tried with each category, then device_sync, which has
// rules of its own about host, category, detail and confirmed text, is tried with a table of
// cases.
TEST(Migrations, NetworkEventTakesTheFinalListsAndTheDeviceSyncRule) {
    TempDir dir;
    auto conn = schema::open_with_key(dir / "tolvar.sqlite3", std::nullopt).value();
    // The id is made in SQL from 16 random bytes, so one statement can be run again and again
    // without two rows sharing an id. The parameters are host, purpose, category, detail and
    // confirmed_text, in that order.
    const char* insert =
        "INSERT INTO network_event (id, at_ms, session_id, host, purpose, category, outcome, detail, confirmed_text) "
        "VALUES (lower(hex(randomblob(16))), 1, 's', ?1, ?2, ?3, 'allowed', ?4, ?5)";
    // Sixteen purposes with seven categories make 112 inserts, all of which must be accepted.
    // device_sync is not among them, since it does not take every category.
    for (const char* purpose : {"model_download", "update_check", "internet_search", "cloud_provider",
                                "support_ticket", "local_api", "device_link", "mcp_server", "openapi_call",
                                "code_call", "web_search", "page_fetch", "connections", "schedules", "webhook",
                                "crash_report"}) {
        for (const char* category :
             {"none", "file_request", "query_text", "chat_text", "tool_call", "event_notice", "own_devices"}) {
            EXPECT_TRUE(conn.execute(insert, "h", purpose, category, nullptr, nullptr)) << purpose << "/" << category;
        }
        // The host is 'h' each time, so one host must be able to hold a grant for each purpose
        // side by side.
        EXPECT_TRUE(conn.execute("INSERT INTO network_grant VALUES ('h', ?1, 1)", purpose)) << purpose;
        // The same purposes must be accepted here and in network_grant as in network_event. A
        // purpose added to one table's list and not to the others would fail in this loop.
        EXPECT_TRUE(conn.execute("INSERT INTO network_purpose_mode VALUES (?1, 'ask_once', 1)", purpose)) << purpose;
    }
    // One underscore away from the accepted openapi_call. The category is a valid one, so the
    // purpose is what gets the row refused.
    EXPECT_FALSE(conn.execute(insert, "h", "open_api_call", "none", nullptr, nullptr));
    // The other way round: the purpose was accepted above, so the refusal comes from the category.
    EXPECT_FALSE(conn.execute(insert, "h", "model_download", "other", nullptr, nullptr));
    EXPECT_FALSE(conn.execute("INSERT INTO network_purpose_mode VALUES ('nope', 'ask_once', 1)"));

    // One device_sync row to try and whether the table should take it. A null detail or confirmed
    // text stands for SQL NULL.
    struct Case {
        const char* host;
        const char* category;
        const char* detail;
        // Goes into confirmed_text. The one case that sets it is refused, while the two accepted
        // cases leave it NULL.
        const char* confirmed;
        bool accepted;
    };
    // The accepted rows show that eight hex digits after "device:" pass in small letters or
    // capitals. The refused ones have seven digits, a dotted address, another category, no detail,
    // a detail outside the list, or a confirmed text.
    const Case cases[] = {
        {"device:0123abcd", "own_devices", "chats and memory", nullptr, true},
        {"DEVICE:0123ABCD", "own_devices", "sync off", nullptr, true},
        {"device:0123abc", "own_devices", "files", nullptr, false},
        {"device:1.2.3.4", "own_devices", "files", nullptr, false},
        {"device:0123abcd", "none", "files", nullptr, false},
        {"device:0123abcd", "own_devices", nullptr, nullptr, false},
        {"device:0123abcd", "own_devices", "something else", nullptr, false},
        {"device:0123abcd", "own_devices", "files", "query", false},
    };
    // A std::string must not be built from a null pointer, so null becomes an empty optional
    // first, which is bound as NULL.
    auto opt = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
    // Whether the insert succeeded is compared with what the case expects. The accepted cases go
    // through the same statement, so a mistake in the SQL itself would show there and not pass for
    // a refusal.
    for (const auto& c : cases)
        EXPECT_EQ(conn.execute(insert, c.host, "device_sync", c.category, opt(c.detail), opt(c.confirmed)).has_value(),
                  c.accepted)
            << c.host << " " << c.category << " " << (c.detail ? c.detail : "NULL");
}

// The memory time columns of migration 42: existing rows are filled, new rows
// take their defaults and follow their version.
TEST(Migrations, MemoryTimeColumnsAreFilledAndKeptInStep) {
    TempDir dir;
    auto path = dir / "tolvar.sqlite3";
    // Stops one version short of the migration under test, so the rows below are written in the
    // old shape and the upgrade has something to fill.
    testing::make_store_at(path, 41);
    {
        // A raw connection leaves the store at version 41; opening it through the schema here
        // would upgrade it before the old rows were in. The block ends the connection's life
        // before the store is opened again.
        auto raw = testing::open_raw(path);
        // m1 has a version that took effect a month before the memory was made, so the two dates
        // can be told apart afterwards. m2 has no current version and tests the fallback.
        ASSERT_TRUE(raw.exec(
            "INSERT INTO memory (id, kind, status, current_version_id, created_at) VALUES "
            "('m1', 'assertion', 'active', 'v1', '2024-05-01T00:00:00.000Z'),"
            "('m2', 'assertion', 'active', NULL, '2024-05-02T00:00:00.000Z');"
            "INSERT INTO memory_version (id, memory_id, content, origin_kind, effective_from, created_at) VALUES "
            "('v1', 'm1', 'x', 'user_entry', '2024-04-01T00:00:00.000Z', '2024-05-01T00:00:00.000Z');"));
    }
    // Opening runs the remaining migrations, 42 to 81, so the results below are those of the whole
    // upgrade and not of version 42 alone.
    auto conn = schema::open_with_key(path, std::nullopt).value();
    // Gives recorded_at, valid_from and source in that order, with NULL kept as an empty optional.
    // An id that is not there gives an empty list, which no comparison below accepts.
    auto row = [&](const char* id) {
        std::vector<std::optional<std::string>> out;
        (void)conn.for_each("SELECT recorded_at, valid_from, source FROM memory WHERE id = ?1", [&](db::Statement& s) {
            for (int c = 0; c < 3; ++c) out.push_back(s.optional_text(c));
        }, id);
        return out;
    };
    // recorded_at comes from the memory's created_at, valid_from from the version's
    // effective_from, and source from the version's origin_kind.
    EXPECT_EQ(row("m1"), (std::vector<std::optional<std::string>>{"2024-05-01T00:00:00.000Z", "2024-04-01T00:00:00.000Z",
                                                                   "user_entry"}));
    // With no version to ask, valid_from falls back to the memory's own created_at and source
    // stays NULL.
    EXPECT_EQ(row("m2"), (std::vector<std::optional<std::string>>{"2024-05-02T00:00:00.000Z", "2024-05-02T00:00:00.000Z",
                                                                   std::nullopt}));
    // A new memory goes in without a version, then its version is added, then the memory is
    // pointed at it. None of these statements names the time columns or source, so the values read
    // next were filled in by the schema itself.
    ASSERT_TRUE(conn.exec(
        "INSERT INTO memory (id, kind, status, current_version_id, created_at) VALUES ('m3', 'preference', 'active', NULL, 'T3');"
        "INSERT INTO memory_version (id, memory_id, content, origin_kind, effective_from, created_at) VALUES "
        "('v3', 'm3', 'y', 'extraction', 'T3', 'T3');"
        "UPDATE memory SET current_version_id = 'v3' WHERE id = 'm3';"));
    // 'T3' is no real date and comes back unchanged: the times are copied as text and not parsed.
    EXPECT_EQ(row("m3"), (std::vector<std::optional<std::string>>{"T3", "T3", "extraction"}));
}

// An older store's memories get their origin class from their first version
// (a correction keeps it; a candidate not there gives "document"), and
// whether their current version holds words.
TEST(Migrations, MemorySourceClassIsFilledFromTheFirstVersion) {
    TempDir dir;
    auto path = dir / "tolvar.sqlite3";
    // Version 62 adds source_class and has_content, so the rows are written at 61, before either
    // column exists.
    testing::make_store_at(path, 61);
    {
        auto raw = testing::open_raw(path);
        // Each memory is one case. An extracted version leads through origin_ref to a candidate
        // and from there to its document: v1 to c1 to d1, a chat message; v2 to c2 to d2, typed
        // text. v3 names a candidate that is not there, v4 is a direct entry, v5 has lost its
        // content, and bare has no version.
        ASSERT_TRUE(raw.exec(
            "INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, ingested_at) "
            "VALUES ('d1', 'h', 'chat message m-1', 'personal', 'p', 'ingested', 'T'), ('d2', 'h2', 'typed in Remember "
            "r', 'personal', 'p', 'ingested', 'T');"
            "INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, status) VALUES "
            "('r1', 'd1', 'x', 'm', 'T', 'completed'), ('r2', 'd2', 'x', 'm', 'T', 'completed');"
            "INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, state) VALUES "
            "('c1', 'r1', 'd1', '0:1', 'accepted'), ('c2', 'r2', 'd2', '0:1', 'accepted');"
            "INSERT INTO memory (id, kind, status, current_version_id, created_at) VALUES "
            "('chat', 'assertion', 'active', 'v1b', 'T1'), ('typed', 'assertion', 'active', 'v2', 'T2'),"
            "('gone', 'assertion', 'active', 'v3', 'T3'), ('note', 'assertion', 'active', 'v4', 'T4'),"
            "('bare', 'assertion', 'active', NULL, 'T5'), ('purged', 'assertion', 'deleted', 'v5', 'T5');"
            "INSERT INTO memory_version (id, memory_id, content, origin_kind, origin_ref, supersedes_version_id, "
            "effective_from, created_at) VALUES ('v1', 'chat', 'a', 'extraction', 'c1', NULL, 'T1', 'T1'),"
            "('v1b', 'chat', 'b', 'user_correction', 'e1', 'v1', 'T6', 'T6'),"
            "('v2', 'typed', 'c', 'extraction', 'c2', NULL, 'T2', 'T2'),"
            "('v3', 'gone', 'd', 'extraction', 'c-missing', NULL, 'T3', 'T3'),"
            "('v4', 'note', 'e', 'user_entry', NULL, NULL, 'T4', 'T4'),"
            "('v5', 'purged', NULL, 'user_entry', NULL, NULL, 'T5', 'T5');"));
    }
    auto conn = schema::open_with_key(path, std::nullopt).value();
    std::vector<std::string> classes;
    (void)conn.for_each("SELECT id || ' ' || coalesce(source_class, '-') || ' ' || has_content FROM memory ORDER BY id",
                        [&](db::Statement& s) { classes.push_back(s.text(0)); });
    // chat stays chat although its current version v1b is a user correction, because the class is
    // taken from v1, which v1b supersedes. typed counts as a note like a direct entry. purged
    // keeps its class with has_content 0, since its version is there but holds NULL.
    EXPECT_EQ(classes, (std::vector<std::string>{"bare - 0", "chat chat 1", "gone document 1", "note note 1",
                                                 "purged note 0", "typed note 1"}));
}

// A memory that reached a device before its current version was left with no
// source; the upgrade gives it the version's origin, and leaves a memory
// without a current version, or whose version never came, without one.
TEST(Migrations, AMemoryLeftWithoutASourceTakesItsCurrentVersionsOrigin) {
    TempDir dir;
    auto path = dir / "tolvar.sqlite3";
    // Version 73 brings the trigger for a version that arrives after its memory, so at 72 such a
    // memory can still be left without a source.
    testing::make_store_at(path, 72);
    {
        auto raw = testing::open_raw(path);
        // Foreign keys are off because came-first names v1 before that row exists and waiting
        // names a version that is not there at all. typed is written in the usual order, memory,
        // version, then pointer, and gets its source from the triggers already in place.
        ASSERT_TRUE(raw.exec(
            "PRAGMA foreign_keys = OFF;"
            "INSERT INTO memory (id, kind, status, current_version_id, created_at) VALUES "
            "('came-first', 'assertion', 'active', 'v1', 'T1'), ('bare', 'assertion', 'active', NULL, 'T2'),"
            "('waiting', 'assertion', 'active', 'v-missing', 'T3');"
            "INSERT INTO memory_version (id, memory_id, content, origin_kind, effective_from, created_at) VALUES "
            "('v1', 'came-first', 'a', 'user_correction', 'T1', 'T1');"
            "INSERT INTO memory (id, kind, status, created_at) VALUES ('typed', 'assertion', 'active', 'T4');"
            "INSERT INTO memory_version (id, memory_id, content, origin_kind, effective_from, created_at) VALUES "
            "('v4', 'typed', 'b', 'user_entry', 'T4', 'T4');"
            "UPDATE memory SET current_version_id = 'v4' WHERE id = 'typed';"));
        // Makes sure the old state is really there: came-first, bare and waiting have no source,
        // typed has one. Without this check the test could pass with nothing left for the upgrade
        // to mend.
        ASSERT_EQ(raw.query_value<std::int64_t>("SELECT count(*) FROM memory WHERE source IS NULL").value(),
                  std::optional<std::int64_t>(3));
    }
    auto conn = schema::open_with_key(path, std::nullopt).value();
    std::vector<std::string> sources;
    (void)conn.for_each("SELECT id || ' ' || coalesce(source, '-') FROM memory ORDER BY id",
                        [&](db::Statement& s) { sources.push_back(s.text(0)); });
    // came-first has taken user_correction from v1. bare has no current version and waiting names
    // one that is absent, so both stay NULL, shown as "-".
    EXPECT_EQ(sources, (std::vector<std::string>{"bare -", "came-first user_correction", "typed user_entry",
                                                 "waiting -"}));
}

// Migration 74 lets a skip say a file waits to be read again: the rows
// already kept stay with their reasons and refused bytes, and their hash is
// still looked up by its index.
TEST(Migrations, FolderSkipsKeepTheirBytesAndMayWaitToBeReadAgain) {
    TempDir dir;
    auto path = dir / "tolvar.sqlite3";
    // Stops just before the step that widens the list of reasons.
    testing::make_store_at(path, 73);
    {
        auto raw = testing::open_raw(path);
        // One row has a hash and one has none, so the upgrade is seen to carry over both a value
        // and a NULL.
        ASSERT_TRUE(raw.exec(
            "INSERT INTO knowledge_folder (id, name, path, watching, added_at) VALUES ('f', 'F', '/f', 0, 'T1');"
            "INSERT INTO knowledge_skip (folder_id, rel_path, reason, sha256) VALUES ('f', 'slow.pdf', 'too_slow', 'aa'),"
            "('f', 'pipe', 'not_a_file', NULL);"));
        // Shows that the old list refuses 'read_later'. The same insert is made again after the
        // upgrade and must then succeed, which ties the change to the upgrade.
        EXPECT_FALSE(raw.exec("INSERT INTO knowledge_skip (folder_id, rel_path, reason) VALUES ('f', 'busy.pdf', 'read_later')"));
    }
    auto conn = schema::open_with_key(path, std::nullopt).value();
    std::vector<std::string> rows;
    (void)conn.for_each("SELECT rel_path || ' ' || reason || ' ' || coalesce(sha256, '-') FROM knowledge_skip ORDER BY rel_path",
                        [&](db::Statement& s) { rows.push_back(s.text(0)); });
    // "pipe" sorts before "slow.pdf"; both rows keep their reason, and the hash 'aa' is still with
    // its file.
    EXPECT_EQ(rows, (std::vector<std::string>{"pipe not_a_file -", "slow.pdf too_slow aa"}));
    EXPECT_TRUE(conn.exec("INSERT INTO knowledge_skip (folder_id, rel_path, reason) VALUES ('f', 'busy.pdf', 'read_later')"));
    // The list has grown by a word but is still closed: a reason outside it is refused as before.
    EXPECT_FALSE(conn.exec("INSERT INTO knowledge_skip (folder_id, rel_path, reason) VALUES ('f', 'x.pdf', 'busy')"));
    // Dropping a table in SQLite drops its indexes too, so a step that makes the table again must
    // make this one again as well. The test on sql leaves out automatic indexes, which have no
    // statement of their own.
    EXPECT_EQ(conn.query_value<std::string>("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'knowledge_skip' AND sql IS NOT NULL").value(),
              std::optional<std::string>("knowledge_skip_by_bytes"));
}

// Migration 11 drops only the stale journal rows of chat and Remember
// extractions with nothing pending.
TEST(Migrations, StaleExtractionRowsAreDroppedOnce) {
    TempDir dir;
    auto path = dir / "tolvar.sqlite3";
    // At version 10 the journal can still hold the rows that the next step removes.
    testing::make_store_at(path, 10);
    {
        auto raw = testing::open_raw(path);
        // Each journal row differs from a stale one in at most one way. o1, o2 and o3 are stale;
        // o4 has a document with a pending candidate, o5 a document of another origin, o6 another
        // step, o7 another operation type, and o8 a document that does not exist.
        ASSERT_TRUE(raw.exec(R"(
            INSERT INTO source_document VALUES
              ('chat', 'h', 'chat message 12', 'personal', 's', 'ingested', 't'),
              ('shout', 'h', 'CHAT MESSAGE 13', 'personal', 's', 'ingested', 't'),
              ('typed', 'h', 'typed in Remember sheet', 'personal', 's', 'deleted', 't'),
              ('busy', 'h', 'chat message 14', 'personal', 's', 'ingested', 't'),
              ('file', 'h', 'file notes.md', 'personal', 's', 'ingested', 't');
            INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, status)
              VALUES ('r', 'busy', '1', 'm', 't', 'started');
            INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, state)
              VALUES ('c1', 'r', 'busy', 's', 'pending'), ('c2', 'r', 'chat', 's', 'accepted');
            INSERT INTO interrupted_operation VALUES
              ('o1', 'extraction_run', 'chat', 'candidates_pending', 't', 't'),
              ('o2', 'extraction_run', 'shout', 'candidates_pending', 't', 't'),
              ('o3', 'extraction_run', 'typed', 'candidates_pending', 't', 't'),
              ('o4', 'extraction_run', 'busy', 'candidates_pending', 't', 't'),
              ('o5', 'extraction_run', 'file', 'candidates_pending', 't', 't'),
              ('o6', 'extraction_run', 'chat', 'failed', 't', 't'),
              ('o7', 'forget', 'chat', 'candidates_pending', 't', 't'),
              ('o8', 'extraction_run', 'missing', 'candidates_pending', 't', 't');
        )"));
    }
    auto conn = schema::open_with_key(path, std::nullopt).value();
    std::vector<std::string> left;
    (void)conn.for_each("SELECT id FROM interrupted_operation ORDER BY id",
                        [&](db::Statement& s) { left.push_back(s.text(0)); });
    // o1 to o3 are gone. o2 shows that the origin is matched whatever its case, and o3 that a
    // deleted document does not keep its row. The other five each miss one condition and stay.
    EXPECT_EQ(left, (std::vector<std::string>{"o4", "o5", "o6", "o7", "o8"}));
}

// The counterpart of the fresh store, which must end with the newer prompt: a prompt the user has
// changed must come through the upgrade as it was.
TEST(Migrations, EditedAssistantPromptIsKept) {
    TempDir dir;
    auto path = dir / "tolvar.sqlite3";
    testing::make_store_at(path, 13);
    {
        auto raw = testing::open_raw(path);
        // An UPDATE that matches no row also succeeds, so this line does not prove the assistant
        // was there. The comparison at the end does: a row put in by a later step would carry
        // another prompt.
        ASSERT_TRUE(raw.exec("UPDATE assistant SET system_prompt = 'Talk like a pirate.' WHERE id = 'tolvar'"));
    }
    auto conn = schema::open_with_key(path, std::nullopt).value();
    EXPECT_EQ(conn.query_value<std::string>("SELECT system_prompt FROM assistant WHERE id = 'tolvar'").value(),
              "Talk like a pirate.");
}

// The rows are written to message and memory_version alone. What the searches find got into the
// full-text tables through the triggers on those two tables.
TEST(Migrations, FullTextIndexesFollowTheirTables) {
    TempDir dir;
    auto conn = schema::open_with_key(dir / "tolvar.sqlite3", std::nullopt).value();
    ASSERT_TRUE(conn.exec(R"(
        INSERT INTO thread (id, created_at, updated_at) VALUES ('t', 'x', 'x');
        INSERT INTO message (id, thread_id, role, content, created_at) VALUES ('m', 't', 'user', 'purple elephants', 'x');
        INSERT INTO memory (id, kind, status, created_at) VALUES ('k', 'assertion', 'active', 'x');
        INSERT INTO memory_version (id, memory_id, content, origin_kind, effective_from, created_at)
          VALUES ('v', 'k', 'likes green tea', 'user_entry', 'x', 'x');
    )"));
    // Two values to open: the result of the query, then the optional row. A count gives one row
    // even when nothing matches, so the second is there whenever the query succeeds.
    auto hits = [&](const char* sql) { return conn.query_value<std::int64_t>(sql).value().value(); };
    EXPECT_EQ(hits("SELECT count(*) FROM thread_fts WHERE thread_fts MATCH 'elephants'"), 1);
    EXPECT_EQ(hits("SELECT count(*) FROM memory_search WHERE memory_search MATCH 'green'"), 1);
    // Two kinds of change: new words in place of old ones, and content set to NULL, which must
    // take the memory's words out of the index and put none in.
    ASSERT_TRUE(conn.exec("UPDATE message SET content = 'grey mice' WHERE id = 'm';"
                          "UPDATE memory_version SET content = NULL WHERE id = 'v';"));
    // A trigger that only added the new words would leave the message findable by a word it no
    // longer holds.
    EXPECT_EQ(hits("SELECT count(*) FROM thread_fts WHERE thread_fts MATCH 'elephants'"), 0);
    EXPECT_EQ(hits("SELECT count(*) FROM thread_fts WHERE thread_fts MATCH 'mice'"), 1);
    EXPECT_EQ(hits("SELECT count(*) FROM memory_search WHERE memory_search MATCH 'green'"), 0);
    // FTS5 takes this command as an insert into the column named after the table. It stores no
    // row, and it fails if the index does not agree with itself.
    ASSERT_TRUE(conn.exec("INSERT INTO thread_fts(thread_fts) VALUES ('integrity-check');"
                          "INSERT INTO memory_search(memory_search) VALUES ('integrity-check');"));
}

// The chat index made again with four-letter beginnings holds every message
// the store had, and its prefix lists agree with its words.
TEST(Migrations, ChatIndexWithFourLetterBeginningsKeepsTheMessages) {
    TempDir dir;
    const auto path = dir / "tolvar.sqlite3";
    // The messages go in at version 60, so the index they are first written to is the one from
    // before the change.
    testing::make_store_at(path, 60);
    {
        auto raw = testing::open_raw(path);
        // The words share beginnings on purpose: elephants, elegant and eleven agree in three
        // letters and part at the fourth.
        ASSERT_TRUE(raw.exec(R"(
            INSERT INTO thread (id, created_at, updated_at) VALUES ('t', 'x', 'x');
            INSERT INTO message (id, thread_id, role, content, created_at) VALUES
              ('a', 't', 'user', 'purple elephants', 'x'), ('b', 't', 'assistant', 'elegant eleven', 'x');
        )"));
    }
    auto conn = schema::open_with_key(path, std::nullopt).value();
    EXPECT_EQ(testing::user_version(conn), 81);
    // sqlite_master keeps the text of the CREATE statement, and the prefix option can be read
    // there.
    auto sql = conn.query_value<std::string>("SELECT sql FROM sqlite_master WHERE name = 'thread_fts'").value();
    ASSERT_TRUE(sql);
    EXPECT_NE(sql->find("prefix='2 3 4'"), std::string::npos) << *sql;
    // Takes the match text as a bound value, so the quotes FTS5 needs around a word do not have to
    // be escaped for SQL as well.
    auto hits = [&](const char* match) {
        return conn.query_value<std::int64_t>("SELECT count(*) FROM thread_fts WHERE thread_fts MATCH ?1", match)
            .value()
            .value();
    };
    // Four letters tell the two messages apart: "elep" begins elephants in message a, and no word
    // in message b.
    EXPECT_EQ(hits("\"elep\"*"), 1);
    // Three letters do not: both messages match. Message b has two such words but counts once,
    // since the count is of rows.
    EXPECT_EQ(hits("\"ele\"*"), 2);
    // Words side by side must all be in the same message. purple is in a and eleven in b, so
    // neither row has both.
    EXPECT_EQ(hits("\"purple\" \"elev\"*"), 0);
    ASSERT_TRUE(conn.exec("INSERT INTO thread_fts(thread_fts) VALUES ('integrity-check')"));
}

// Passages held before the passage index followed its table, one indexed
// as an ingest did and one not (as a paired device's arrived), are all
// found after the upgrade, and forgetting them leaves a sound index.
TEST(Migrations, PassagesHeldBeforeTheIndexFollowedThemAreFoundAndForgotten) {
    TempDir dir;
    const auto path = dir / "tolvar.sqlite3";
    // Version 77 brings the triggers that keep document_search in step with document_passage, so
    // at 76 the test has to write the index by hand.
    testing::make_store_at(path, 76);
    {
        auto raw = testing::open_raw(path);
        // The index's rowid is the passage's n, which ties the two tables together. p1 gets its
        // index row here and p2 does not. The offsets are half-open: 'green tea' is 9 characters,
        // 0 to 9, and 'green kayak' 11, from 10 to 21.
        ASSERT_TRUE(raw.exec(R"(
            INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, ingested_at)
              VALUES ('d', 'h', 'notes.md', 'personal', 'p', 'ingested', '2026-03-01T10:00:00.000Z');
            INSERT INTO document_passage (n, id, source_document_id, ordinal, text, created_at, char_start, char_end)
              VALUES (1, 'p1', 'd', 0, 'green tea', 'x', 0, 9), (2, 'p2', 'd', 1, 'green kayak', 'x', 10, 21);
            INSERT INTO document_search (rowid, text) VALUES (1, 'green tea');
        )"));
    }
    auto conn = schema::open_with_key(path, std::nullopt).value();
    auto hits = [&](const char* match) {
        return conn.query_value<std::int64_t>("SELECT count(*) FROM document_search WHERE document_search MATCH ?1", match)
            .value()
            .value();
    };
    // p2 is now in the index, and p1, which was there already, is not counted twice.
    EXPECT_EQ(hits("green"), 2);
    EXPECT_EQ(hits("kayak"), 1);
    // Only the table is written; the two counts below show that the index has let go of the old
    // word and taken up the new one.
    ASSERT_TRUE(conn.exec("UPDATE document_passage SET text = 'brown kayak' WHERE id = 'p2'"));
    EXPECT_EQ(hits("green"), 1);
    EXPECT_EQ(hits("brown"), 1);
    // The statement names the document alone. Its passages must go with it, and the passages'
    // index entries with them, or the search below would still find forgotten text.
    ASSERT_TRUE(conn.exec("DELETE FROM source_document WHERE id = 'd'"));
    EXPECT_EQ(hits("green OR kayak"), 0);
    ASSERT_TRUE(conn.exec("INSERT INTO document_search (document_search) VALUES ('integrity-check')"));
}

// Migration 79 makes a passage one record by its document, place and words:
// two rows naming one passage (an older build's random id beside the id a
// later read made) keep the lesser id, and the other goes with its vector;
// another passage at the same place with other words stays.
TEST(Migrations, TwoRowsNamingOnePassageKeepTheLesserId) {
    TempDir dir;
    const auto path = dir / "tolvar.sqlite3";
    // Version 79 adds the unique index on passages, so at 78 two rows for one passage can still be
    // written.
    testing::make_store_at(path, 78);
    {
        auto raw = testing::open_raw(path);
        // p9 and p1 name the same passage: same document, same ordinal, same words. The other
        // three each differ from it in one part: p5 in its words, p7 in its ordinal, p8 in its
        // document. p9 comes first with n 1, so keeping the first row and keeping the lesser id
        // give different results.
        ASSERT_TRUE(raw.exec(R"(
            INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, ingested_at)
              VALUES ('d', 'h', 'notes.md', 'personal', 'p', 'ingested', '2026-03-01T10:00:00.000Z'),
                     ('e', 'h2', 'other.md', 'personal', 'p', 'ingested', '2026-03-01T10:00:00.000Z');
            INSERT INTO document_passage (n, id, source_document_id, ordinal, text, created_at, char_start, char_end)
              VALUES (1, 'p9', 'd', 0, 'green tea', 'x', 0, 9), (2, 'p1', 'd', 0, 'green tea', 'x', 0, 9),
                     (3, 'p5', 'd', 0, 'black tea', 'x', 0, 9), (4, 'p7', 'd', 1, 'green tea', 'x', 10, 19),
                     (5, 'p8', 'e', 0, 'green tea', 'x', 0, 9);
            INSERT INTO document_passage_vector (passage_n, model_id, vector, embedded_at)
              VALUES (1, 'm', x'00', 'x'), (2, 'm', x'00', 'x');
        )"));
    }
    auto conn = schema::open_with_key(path, std::nullopt).value();
    // Expects the query itself to succeed, so that a failed read is reported as such and not as a
    // list that is too short.
    auto ids = [&](const char* query) {
        std::vector<std::string> out;
        EXPECT_TRUE(conn.for_each(query, [&](db::Statement& s) { out.push_back(s.text(0)); }));
        return out;
    };
    EXPECT_EQ(ids("SELECT id FROM document_passage ORDER BY id"), (std::vector<std::string>{"p1", "p5", "p7", "p8"}));
    // Vectors point at a passage by n, not by id. The 2 that is left belongs to p1; the vector of
    // p9, with n 1, went with its row.
    EXPECT_EQ(ids("SELECT CAST(passage_n AS TEXT) FROM document_passage_vector"), std::vector<std::string>{"2"});
    // p1, p7 and p8 hold the word and p5 does not. An index entry left behind by p9 would make it
    // 4.
    EXPECT_EQ(conn.query_value<std::int64_t>("SELECT count(*) FROM document_search WHERE document_search MATCH 'green'")
                  .value()
                  .value(),
              3);
    // The choice of the lesser id is for rows that were there at the upgrade. Afterwards a second
    // row for the same passage is refused, even though p0 sorts before p1.
    EXPECT_FALSE(conn.exec("INSERT INTO document_passage (id, source_document_id, ordinal, text, created_at) VALUES "
                           "('p0', 'd', 0, 'green tea', 'x')"));
}

// Migration 72 keys each alias by its name key: spellings that key alike
// (which the old key's ASCII-only case held apart) keep the earliest made,
// and what sync keeps of them moves to the key, once per key.
TEST(Migrations, AliasesKeyedAlikeKeepTheEarliestAndTheirSyncStateMoves) {
    TempDir dir;
    const auto path = dir / "tolvar.sqlite3";
    // At version 71 an alias is still held under its spelling, so 'Ölaf' and 'ölaf' can both be
    // stored.
    testing::make_store_at(path, 71);
    {
        auto raw = testing::open_raw(path);
        // Three groups: Ölaf and ölaf share a key and both are live; Sam is live while an old
        // tombstone says SAM; JO and jo exist as tombstones alone. The thread rows belong to
        // another table and must come through untouched. The later of the two Ölaf spellings has
        // the greater hlc, so age of the alias and sync stamp pull in opposite directions.
        ASSERT_TRUE(raw.exec(R"(
            INSERT INTO person_alias (alias, canonical, created_at) VALUES
              ('Ölaf', 'Olaf', '2026-01-02T00:00:00.000Z'), ('ölaf', 'Oliver', '2026-01-01T00:00:00.000Z'),
              ('Sam', 'Samuel', '2026-01-05T00:00:00.000Z');
            INSERT INTO sync_meta (tbl, pk, lane, hlc, dev) VALUES
              ('person_alias', 'Ölaf', 'canon', 20, 'a'), ('person_alias', 'ölaf', 'canon', 10, 'b'),
              ('person_alias', 'Sam', 'canon', 30, 'a'), ('thread', 't', 'meta', 40, 'a');
            INSERT INTO sync_tomb (tbl, pk, hlc, dev, deleted_ms) VALUES
              ('person_alias', 'JO', 5, 'a', 1), ('person_alias', 'jo', 9, 'b', 2), ('person_alias', 'SAM', 1, 'a', 3);
            INSERT INTO sync_log (seq, tbl, pk, origin) VALUES (1, 'person_alias', 'Ölaf', 'a'),
              (2, 'person_alias', 'Sam', 'a'), (3, 'person_alias', 'ölaf', 'b'), (4, 'person_alias', 'JO', 'a'),
              (5, 'person_alias', 'jo', 'b'), (6, 'thread', 't', 'a');
            INSERT INTO sync_refused (peer, tbl, pk, seq) VALUES ('p', 'person_alias', 'Sam', 2);
        )"));
    }
    auto conn = schema::open_with_key(path, std::nullopt).value();
    EXPECT_EQ(testing::user_version(conn), 81);
    // Takes any query whose first column can be read as text, and expects it to succeed, so an
    // empty list means no rows.
    auto rows = [&](const char* sql) {
        std::vector<std::string> out;
        EXPECT_TRUE(conn.for_each(sql, [&](db::Statement& s) { out.push_back(s.text(0)); }));
        return out;
    };
    // ölaf was made a day before Ölaf, so its spelling and its canonical name Oliver are the ones
    // kept. "sam" sorts first because ö begins with a byte above the ASCII letters.
    EXPECT_EQ(rows("SELECT alias_key || ' ' || alias || ' ' || canonical FROM person_alias ORDER BY alias_key"),
              (std::vector<std::string>{"sam Sam Samuel", "ölaf ölaf Oliver"}));
    // The stamp kept for ölaf is 10 from b, the one that belongs to the alias kept, not the
    // greater 20 of the spelling dropped. Sam's stamp keeps its value and moves to the key "sam".
    EXPECT_EQ(rows("SELECT tbl || ' ' || pk || ' ' || hlc || ' ' || dev FROM sync_meta ORDER BY tbl, pk"),
              (std::vector<std::string>{"person_alias sam 30 a", "person_alias ölaf 10 b", "thread t 40 a"}));
    // JO at 5 and jo at 9 fold into one tombstone with the greater stamp. The one for SAM is gone,
    // since its key now belongs to the live alias Sam.
    EXPECT_EQ(rows("SELECT pk || ' ' || hlc || ' ' || dev FROM sync_tomb"), (std::vector<std::string>{"jo 9 b"}));
    // Logged again past every earlier entry, so a peer that pulled them all
    // is sent the record as it now stands; another table's entry stays.
    EXPECT_EQ(rows("SELECT tbl || ' ' || pk || ' ' || origin || ' ' || (seq > 6) FROM sync_log ORDER BY seq"),
              (std::vector<std::string>{"thread t a 0", "person_alias sam a 1", "person_alias ölaf b 1",
                                        "person_alias jo b 1"}));
    // The refusal named its record by the old spelling and by log entry 2, and the upgrade has
    // replaced both.
    EXPECT_EQ(rows("SELECT count(*) FROM sync_refused"), (std::vector<std::string>{"0"}));
    // The key holds one spelling of a name in any case, as a write here keys it.
    EXPECT_FALSE(conn.exec("INSERT INTO person_alias (alias, canonical, created_at, alias_key) VALUES "
                           "('SAM', 'Sammy', '2026-01-06T00:00:00.000Z', name_key('SAM'))"));
}


// An upgraded store's refusals, kept before their text's digest was, get it
// once at their first count: one whose text is still the one refused counts,
// one whose text changed since does not, and a later count reads the digests
// kept then instead of the texts.
TEST(Migrations, RefusalsKeptBeforeTheTextDigestGetItOnceAtTheirFirstCount) {
    TempDir dir;
    const auto path = dir / "tolvar.sqlite3";
    // Version 81 adds text_sha256, so at 80 a refusal has the digest of what was refused and
    // nothing about the text as it stands.
    testing::make_store_at(path, 80);
    // The version ids in the order of the two wordings: index 0 keeps its text, index 1 is
    // changed. Declared outside the block because they are needed after the upgrade.
    std::vector<std::string> versions;
    {
        auto raw = testing::open_raw(path);
        ASSERT_TRUE(raw.exec("PRAGMA foreign_keys = ON"));
        // This build's memory writes read the digest column; the upgrade's
        // step makes the table again from the columns before it, so what is
        // lent here for the writes is gone as the upgrade starts.
        ASSERT_TRUE(raw.exec("ALTER TABLE embedding_refusal ADD COLUMN text_sha256 TEXT"));
        for (const char* wording : {"Kept as refused", "Changed since"}) {
            auto id = memory::remember(raw, wording, MemoryKind::assertion, wording);
            ASSERT_TRUE(id) << id.error().message();
            // A refusal is tied to a version and not to the memory, so the id that remember
            // returns is first turned into that of its current version.
            versions.push_back(*raw.query_value<std::string>("SELECT current_version_id FROM memory WHERE id = ?1", *id)
                                    .value());
            // sha256 is the digest of the words as they were refused. text_sha256 is left out and
            // so is NULL, as in a row kept before the column.
            ASSERT_TRUE(raw.execute("INSERT INTO embedding_refusal (version_id, model_id, sha256) VALUES (?1, 'm', ?2)",
                                    versions.back(), memory::sha256_hex(wording)));
        }
        // Changes the words under a refusal already kept. The triggers that version 81 puts on
        // refusals are not there yet, so the row stays with the digest of 'Changed since'.
        ASSERT_TRUE(raw.execute("UPDATE memory_version SET content = 'Another wording' WHERE id = ?1", versions[1]));
    }
    auto conn = schema::open_with_key(path, std::nullopt).value();
    auto digest = [&](const std::string& version) {
        return conn.query_value<std::string>("SELECT text_sha256 FROM embedding_refusal WHERE version_id = ?1", version)
            .value();
    };
    EXPECT_EQ(conn.query_value<std::int64_t>("SELECT count(*) FROM embedding_refusal WHERE text_sha256 IS NULL").value(), 2)
        << "the migration reads no text";
    // This call does two things: it fills each missing digest from the version's present text, and
    // it counts the rows where that digest equals the refused one. The first version matches;
    // 'Another wording' does not hash to the digest of 'Changed since'.
    EXPECT_EQ(memory::embedding_refusals::count(conn, "m").value(), 1u);
    EXPECT_EQ(digest(versions[0]), memory::sha256_hex("Kept as refused"));
    // The digest is kept for the row that did not count as well, so that row too is settled and
    // its text need not be read next time.
    EXPECT_EQ(digest(versions[1]), memory::sha256_hex("Another wording"));
    // Puts a value here that no text hashes to, while the version's words stay as they were
    // refused. The next count then tells which of the two it reads.
    ASSERT_TRUE(conn.execute("UPDATE embedding_refusal SET text_sha256 = 'elsewhere' WHERE version_id = ?1", versions[0]));
    // 0 means the kept digest was compared. Hashing the text again would have matched the refusal
    // and given 1.
    EXPECT_EQ(memory::embedding_refusals::count(conn, "m").value(), 0u) << "the texts are not hashed again";
}

}  // namespace
}  // namespace tolvar
