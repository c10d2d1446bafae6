/*
 * Stores and reads back the account of one cloud send in two SQLite tables, cloud_send for the
 * turn and cloud_send_memory for its memories. A send is inserted first, keyed by message id and
 * tagged with a ledger event id; the byte counts are filled in later through that event id; the
 * record is then read by message id. Reading compares the stored memory versions with the live
 * memory table, so the same row can read differently as memories change. Database failures come
 * back as CoreError values.
 */
#include "backup/send_manifest.h"

#include <algorithm>

#include "json.h"

namespace tolvar::send_manifest {

// The replacement starts after the two-character prefix, so empty content gives just "- ". Each
// line feed becomes one space and the length stays content plus two: "a\nb" gives "- a b", five
// bytes. A carriage return is kept.
std::string memory_line(std::string_view content) {
    std::string line = "- ";
    line.append(content);
    std::replace(line.begin() + 2, line.end(), '\n', ' ');
    return line;
}

namespace {

// Our writer, not nlohmann's dump: that one throws on an id that is not
// valid UTF-8, where ours writes U+FFFD.
std::string id_list(const std::vector<std::string>& ids) {
    // An empty list is stored as "[]", which id_array reads back as an empty array.
    json::Value list = json::Value::array();
    for (const auto& id : ids) list.push_back(id);
    return json::dump(list);
}

// SQLite integers are signed 64-bit, so a size above INT64_MAX is stored as INT64_MAX; a plain
// cast would make it negative.
std::int64_t count(std::uint64_t n) { return n > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(n); }
// The token and held-back counts are 32-bit: a larger one is kept as the maximum.
std::int64_t count32(std::uint64_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<std::int64_t>(n); }

}  // namespace

Result<> insert(db::Connection& conn, const Manifest& m, const std::string& ledger_event_id, const std::string& host,
                std::int64_t at_ms) {
    // IMMEDIATE takes SQLite's write lock here, so a competing writer shows up before any row is
    // touched and not halfway through the replacement.
    auto transaction = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
    if (!transaction) return std::unexpected(CoreError::from_sqlite(transaction.error()));
    for (const char* earlier : {"DELETE FROM cloud_send_memory WHERE message_id = ?1",
                                "DELETE FROM cloud_send WHERE message_id = ?1"})
        if (auto gone = conn.execute(earlier, m.message_id); !gone)
            return std::unexpected(CoreError::from_sqlite(gone.error()));
    // The values are bound by position: the sixteen arguments must stay in the order of the column
    // list. Both id lists are stored as JSON text.
    auto row = conn.execute(
        "INSERT INTO cloud_send (message_id, ledger_event_id, provider_id, host, model, at_ms, system_bytes, "
        "system_hash, system_version, profile_sent, profile_bytes, profile_hash, private_held_back, "
        "history_turn_ids, history_tokens, withheld_turn_ids) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
        m.message_id, ledger_event_id, m.provider_id, host, m.model, at_ms, count(m.system_bytes), m.system_hash,
        m.system_version, m.profile_sent, count(m.profile_bytes), m.profile_hash, count32(m.private_held_back),
        id_list(m.history_turn_ids), count32(m.history_tokens), id_list(m.withheld_turn_ids));
    if (!row) return std::unexpected(CoreError::from_sqlite(row.error()));
    // The memory rows go in one by one in the manifest's order, which record_json reproduces by
    // sorting on rowid. A failure returns before the commit, so a send is not committed with part
    // of its memories.
    for (const auto& memory : m.memories) {
        auto sent = conn.execute(
            "INSERT INTO cloud_send_memory (message_id, memory_id, version_id, bytes, hash) VALUES (?1, ?2, ?3, ?4, ?5)",
            m.message_id, memory.memory_id, memory.version_id, count(memory.bytes), memory.hash);
        if (!sent) return std::unexpected(CoreError::from_sqlite(sent.error()));
    }
    if (auto done = transaction->commit(); !done) return std::unexpected(CoreError::from_sqlite(done.error()));
    return {};
}

// Rows are found by ledger event, not by message. Once a retry has replaced a row with one of
// another event, late counts for the earlier event match nothing. An update that matches no row
// still succeeds.
Result<> set_bytes(db::Connection& conn, const std::string& ledger_event_id, std::uint64_t bytes_out,
                   std::uint64_t bytes_in) {
    auto changed = conn.execute("UPDATE cloud_send SET bytes_out = ?2, bytes_in = ?3 WHERE ledger_event_id = ?1",
                                ledger_event_id, count(bytes_out), count(bytes_in));
    if (!changed) return std::unexpected(CoreError::from_sqlite(changed.error()));
    return {};
}

namespace {

// Reads a list written by id_list. Text that does not parse, or is not an array, gives an empty
// array, and elements that are not strings are dropped: ["a", 5, "b"] reads as ["a", "b"]. A
// damaged list therefore does not fail the whole record.
json::Value id_array(const std::string& stored) {
    auto parsed = json::parse(stored);
    json::Value out = json::Value::array();
    if (parsed && parsed->is_array())
        for (const auto& id : *parsed)
            if (id.is_string()) out.push_back(id);
    return out;
}

}  // namespace

Result<json::Value> record_json(db::Connection& conn, std::string_view message_id) {
    auto stmt = conn.prepare(
        "SELECT provider_id, host, model, at_ms, system_bytes, system_hash, system_version, profile_sent, "
        "profile_bytes, profile_hash, history_turn_ids, withheld_turn_ids, history_tokens, bytes_out, bytes_in, "
        "private_held_back FROM cloud_send WHERE message_id = ?1");
    if (!stmt) return std::unexpected(CoreError::from_sqlite(stmt.error()));
    if (auto bound = stmt->bind_all(message_id); !bound) return std::unexpected(CoreError::from_sqlite(bound.error()));
    auto found = stmt->step();
    if (!found) return std::unexpected(CoreError::from_sqlite(found.error()));
    if (!*found) return json::Value(nullptr);
    // Columns are read by their position in the SELECT above, so a column added or moved there
    // shifts the numbers below. Column 6, the system version, is handled after the object is
    // built.
    const auto& s = *stmt;
    json::Value out{{"providerId", s.text(0)},
                    {"host", s.text(1)},
                    {"model", s.text(2)},
                    {"atMs", s.int64(3)},
                    {"systemBytes", s.int64(4)},
                    {"systemHash", s.text(5)},
                    {"profileSent", s.int64(7) != 0},
                    {"profileBytes", s.int64(8)},
                    {"profileHash", s.optional_text(9).value_or("")},
                    {"historyTurnIds", id_array(s.text(10))},
                    {"withheldTurnIds", id_array(s.text(11))},
                    {"historyTokens", s.int64(12)},
                    {"bytesOut", s.int64(13)},
                    {"bytesIn", s.int64(14)},
                    {"privateHeldBack", s.int64(15)}};
    // Without a stored version the key is absent, whereas a missing profile hash is written as an
    // empty string.
    if (auto version = s.optional_text(6)) out["systemVersion"] = *version;

    // The state is worked out by the query at reading time, and the order of its cases matters: a
    // memory edited and later deleted reads as forgotten. The left join keeps rows whose memory no
    // longer exists. IS NOT also compares nulls, so a null current version against a stored one
    // reads as edited; with <> the comparison would be null and fall through to unchanged.
    json::Value memories = json::Value::array();
    // A forgotten memory's row keeps only its size: its id and hash were cleared with it.
    auto each = conn.for_each(
        "SELECT c.memory_id, c.bytes, c.hash, CASE WHEN c.memory_id LIKE 'forgotten-%' OR m.id IS NULL OR m.status = "
        "'deleted' THEN 'forgotten' WHEN m.current_version_id IS NOT c.version_id THEN 'edited' ELSE 'unchanged' END "
        "FROM cloud_send_memory c LEFT JOIN memory m ON m.id = c.memory_id WHERE c.message_id = ?1 ORDER BY c.rowid",
        [&](const db::Statement& row) {
            json::Value memory{{"bytes", row.int64(1)}, {"state", row.text(3)}};
            // A memory can be forgotten by its status or by its absence while this row still holds
            // an id and hash, so both are withheld here by state and not by whether the columns
            // are filled.
            if (row.text(3) != "forgotten") {
                memory["memoryId"] = row.text(0);
                memory["hash"] = row.text(2);
            }
            memories.push_back(std::move(memory));
        },
        message_id);
    if (!each) return std::unexpected(CoreError::from_sqlite(each.error()));
    out["memories"] = std::move(memories);
    return out;
}

}  // namespace tolvar::send_manifest
