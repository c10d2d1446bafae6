/*
 * Lists active memories whose current version was created at or after a given moment, each with
 * its source label, and turns the list into JSON. One query finds the rows; the barrier then
 * decides which of them may be shown.
 */
#include "memory/today.h"

#include <fmt/format.h>

#include "barrier.h"
#include "chat/rows.h"
#include "chat/view.h"
#include "memory/home.h"
#include "memory/provenance.h"
#include "memory/records.h"

namespace tolvar::memory::today {

json::Value to_json(const std::vector<MemoryChange>& changes) {
    json::Value out = json::Value::array();
    for (const auto& c : changes)
        out.push_back(json::Value{{"memoryId", c.memory_id},
                                  {"text", c.text},
                                  {"kind", tolvar::json_name(c.kind)},
                                  {"change", c.corrected ? "corrected" : "added"},
                                  {"source", c.source},
                                  {"at", c.at}});
    return out;
}

Result<std::vector<MemoryChange>> changes_since(db::Connection& conn, std::int64_t since, std::uint32_t limit) {
    struct Row {
        std::string memory_id, version_id, content, kind, created_at;
        bool corrected = false;
    };
    // created_at is compared as text, so the moment is put in the same ISO form. Dividing by
    // 1000.0 keeps the milliseconds: 1500 becomes 1970-01-01T00:00:01.500Z. The id settles the
    // order of equal times.
    auto found = TRY(chat::rows::read_all(
        conn,
        "SELECT m.id, v.id, v.content, m.kind, v.created_at, v.supersedes_version_id IS NOT NULL FROM memory m JOIN "
        "memory_version v ON v.id = m.current_version_id WHERE m.status = 'active' AND v.content IS NOT NULL AND "
        "v.created_at >= strftime('%Y-%m-%dT%H:%M:%fZ', ?1 / 1000.0, 'unixepoch') ORDER BY v.created_at DESC, m.id "
        "DESC LIMIT ?2",
        [](const db::Statement& s) -> Result<Row> {
            return Row{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.int64(5) != 0};
        },
        since, static_cast<std::int64_t>(home::page_size(limit))));
    std::vector<std::string> ids;
    for (const auto& r : found) ids.push_back(r.memory_id);
    const auto guard = barrier::enter_available(ids);
    std::vector<MemoryChange> out;
    for (auto& r : found) {
        // A skipped memory is not replaced by another, so the list can be shorter than the limit.
        if (!guard.holds(r.memory_id)) continue;
        auto kind = kind_from_text(r.kind);
        // One unknown kind fails the whole call instead of leaving out its row.
        if (!kind)
            return std::unexpected(CoreError::storage(
                fmt::format("memory {} has an unrecognised stored kind \"{}\"", r.memory_id, r.kind)));
        auto provenance = TRY(provenance_of(conn, r.version_id));
        // The id and wording are moved out of the row, so nothing after this may read them from
        // it.
        out.push_back({std::move(r.memory_id), std::move(r.content), *kind, r.corrected,
                       TRY(source_label(conn, provenance)), chat::iso_to_millis(r.created_at)});
    }
    return out;
}

}  // namespace tolvar::memory::today
