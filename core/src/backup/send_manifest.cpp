#include "backup/send_manifest.h"

#include <algorithm>

#include "json.h"

namespace tolvar::send_manifest {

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
    json::Value list = json::Value::array();
    for (const auto& id : ids) list.push_back(id);
    return json::dump(list);
}

std::int64_t count(std::uint64_t n) { return n > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(n); }
// The token and held-back counts are 32-bit: a larger one is kept as the maximum.
std::int64_t count32(std::uint64_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<std::int64_t>(n); }

}  // namespace

Result<> insert(db::Connection& conn, const Manifest& m, const std::string& ledger_event_id, const std::string& host,
                std::int64_t at_ms) {
    auto transaction = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
    if (!transaction) return std::unexpected(CoreError::from_sqlite(transaction.error()));
    auto row = conn.execute(
        "INSERT INTO cloud_send (message_id, ledger_event_id, provider_id, host, model, at_ms, system_bytes, "
        "system_hash, system_version, profile_sent, profile_bytes, profile_hash, private_held_back, "
        "history_turn_ids, history_tokens, withheld_turn_ids) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
        m.message_id, ledger_event_id, m.provider_id, host, m.model, at_ms, count(m.system_bytes), m.system_hash,
        m.system_version, m.profile_sent, count(m.profile_bytes), m.profile_hash, count32(m.private_held_back),
        id_list(m.history_turn_ids), count32(m.history_tokens), id_list(m.withheld_turn_ids));
    if (!row) return std::unexpected(CoreError::from_sqlite(row.error()));
    for (const auto& memory : m.memories) {
        auto sent = conn.execute(
            "INSERT INTO cloud_send_memory (message_id, memory_id, version_id, bytes, hash) VALUES (?1, ?2, ?3, ?4, ?5)",
            m.message_id, memory.memory_id, memory.version_id, count(memory.bytes), memory.hash);
        if (!sent) return std::unexpected(CoreError::from_sqlite(sent.error()));
    }
    if (auto done = transaction->commit(); !done) return std::unexpected(CoreError::from_sqlite(done.error()));
    return {};
}

Result<> set_bytes(db::Connection& conn, const std::string& ledger_event_id, std::uint64_t bytes_out,
                   std::uint64_t bytes_in) {
    auto changed = conn.execute("UPDATE cloud_send SET bytes_out = ?2, bytes_in = ?3 WHERE ledger_event_id = ?1",
                                ledger_event_id, count(bytes_out), count(bytes_in));
    if (!changed) return std::unexpected(CoreError::from_sqlite(changed.error()));
    return {};
}

}  // namespace tolvar::send_manifest
