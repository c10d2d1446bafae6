/*
 * Builds the memory ledger by running up to three queries, one per kind of event, and merging
 * their results. The queries share one cursor condition and the merge sorts by the same time and
 * event id, which is what lets a page's last event serve as the next page's cursor. An event id is
 * the kind's word, a colon and the row's id, in the SQL comparison as well as in the finished
 * event. A change to the prefix, the sort or the cursor therefore has to be made in all of these
 * places.
 */
#include "memory/ledger_events.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "barrier.h"
#include "chat/memory_bridge.h"
#include "chat/rows.h"
#include "chat/view.h"
#include "memory/forget_preview.h"
#include "memory/home.h"
#include "memory/provenance.h"
#include "utf8.h"

namespace tolvar::memory::ledger_events {

namespace {

namespace rows = chat::rows;

// Used in both directions, to read a filter and to write an event's kind, by position. The order
// must stay that of LedgerFilter.
constexpr std::array<std::string_view, 3> filter_names{"remembered", "forgotten", "used"};

// The keyset condition on a time column and an event id expression, with
// ?1 the `before` time and ?2 the before-id.
std::string before_cursor(std::string_view time, std::string_view event_id) {
    // The cursor's milliseconds are turned into the column's text form, so times compare as
    // strings: 1500 becomes 1970-01-01T00:00:01.500Z. Without a time each row passes; without an
    // id, rows of that same millisecond are left out. With an id, ties pass if their event id is
    // smaller. After a "remembered:" event, "forgotten:" events of the same millisecond can still
    // follow, while "used:" ones sort earlier and are excluded.
    return fmt::format(
        "(?1 IS NULL OR {0} < strftime('%Y-%m-%dT%H:%M:%fZ', ?1 / 1000.0, 'unixepoch') OR (?2 IS NOT NULL AND {0} = "
        "strftime('%Y-%m-%dT%H:%M:%fZ', ?1 / 1000.0, 'unixepoch') AND {1} < ?2))",
        time, event_id);
}

using Cursor = std::pair<std::optional<std::int64_t>, std::optional<std::string>>;

Result<std::vector<LedgerEvent>> remembered(db::Connection& conn, const Cursor& cursor, std::int64_t page) {
    struct Row {
        std::string memory_id, version_id, content, created_at;
    };
    // The inner join on the current version drops a memory that has none, and the content test
    // drops one whose words are gone.
    auto found = TRY(rows::read_all(
        conn,
        "SELECT m.id, v.id, v.content, m.created_at FROM memory m JOIN memory_version v ON v.id = "
        "m.current_version_id WHERE m.status = 'active' AND v.content IS NOT NULL AND " +
            before_cursor("m.created_at", "'remembered:' || m.id") + " ORDER BY m.created_at DESC, m.id DESC LIMIT ?3",
        [](const db::Statement& s) -> Result<Row> { return Row{s.text(0), s.text(1), s.text(2), s.text(3)}; },
        cursor.first, cursor.second, page));
    std::vector<std::string> ids;
    for (const auto& r : found) ids.push_back(r.memory_id);
    // Asks the barrier for the ids found. Those the guard does not hold are skipped in the loop,
    // and the guard stays in scope until the events are built.
    const auto guard = barrier::enter_available(ids);
    std::vector<LedgerEvent> out;
    for (auto& r : found) {
        if (!guard.holds(r.memory_id)) continue;
        // The source label comes from the current version's provenance, the same version whose
        // content is shown.
        auto provenance = TRY(provenance_of(conn, r.version_id));
        LedgerEvent e;
        e.id = "remembered:" + r.memory_id;
        e.kind = LedgerFilter::remembered;
        e.at = chat::iso_to_millis(r.created_at);
        e.text = std::move(r.content);
        e.memory_id = std::move(r.memory_id);
        e.source = TRY(source_label(conn, provenance));
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::vector<LedgerEvent>> forgotten(db::Connection& conn, const Cursor& cursor, std::int64_t page) {
    struct Row {
        std::string id, entity_type, entity_id, verification, occurred_at;
    };
    auto found = TRY(rows::read_all(
        conn,
        "SELECT id, entity_type, entity_id, verification_result, occurred_at FROM deletion_record WHERE " +
            before_cursor("occurred_at", "'forgotten:' || id") + " ORDER BY occurred_at DESC, id DESC LIMIT ?3",
        [](const db::Statement& s) -> Result<Row> { return Row{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4)}; },
        cursor.first, cursor.second, page));
    std::vector<LedgerEvent> out;
    for (auto& r : found) {
        // The memories whose citations are counted for this deletion. A deleted memory stands for
        // itself; a deleted document stands for the memories with a version that came from one of
        // its candidates, taken once even if several versions did. Another entity type leaves the
        // list empty and counts 0.
        std::vector<std::string> cited;
        if (r.entity_type == "memory") cited.push_back(r.entity_id);
        else if (r.entity_type == "source_document")
            cited = TRY(rows::read_all(
                conn,
                "SELECT DISTINCT mv.memory_id FROM memory_version mv JOIN candidate c ON c.id = mv.origin_ref WHERE "
                "mv.origin_kind = 'extraction' AND c.source_document_id = ?1 ORDER BY mv.memory_id",
                [](const db::Statement& s) -> Result<std::string> { return s.text(0); }, r.entity_id));
        // Text, memory id and source stay unset: the event tells what kind of thing was deleted
        // and how its verification ended, not what it said.
        LedgerEvent e;
        e.id = "forgotten:" + r.id;
        e.kind = LedgerFilter::forgotten;
        e.at = chat::iso_to_millis(r.occurred_at);
        e.entity_kind = std::move(r.entity_type);
        e.verification = std::move(r.verification);
        e.citations = cited.empty() ? 0 : TRY(count_answers_citing(conn, cited));
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::vector<LedgerEvent>> used(db::Connection& conn, const Cursor& cursor, std::size_t page) {
    // No LIMIT here, because whether an answer yields an event is known only after its references
    // are read and checked. The loop below stops once the page is full.
    auto stmt = TRY(rows::bound(
        conn,
        "SELECT m.id, m.created_at, m.memory_refs_json, t.title FROM message m JOIN thread t ON t.id = m.thread_id "
        "WHERE m.role = 'assistant' AND m.memory_refs_json <> '[]' AND t.private = 0 AND " +
            before_cursor("m.created_at", "'used:' || m.id") + " ORDER BY m.created_at DESC, m.id DESC",
        cursor.first, cursor.second));
    // Prepared once and run again for each reference that needs checking: it finds a row only if
    // the memory is active and its current version still has content.
    auto live = TRY(rows::bound(conn,
                                "SELECT 1 FROM memory m JOIN memory_version v ON v.id = m.current_version_id WHERE "
                                "m.id = ?1 AND m.status = 'active' AND v.content IS NOT NULL"));
    std::vector<LedgerEvent> out;
    while (out.size() < page && TRY(rows::step(stmt))) {
        // Unreadable references drop only this answer's event.
        auto refs = chat::memory_bridge::read_memory_refs(stmt.text(2));
        if (!refs) continue;
        std::set<std::string, std::less<>> kept;
        // Points into refs, which lives for this pass of the loop only; its fields are copied into
        // the event before the pass ends.
        const chat::memory_bridge::MemoryRef* first = nullptr;
        for (const auto& ref : *refs) {
            // A reference marked as profile counts only if it was also matched.
            if (ref.profile && !ref.matched) continue;
            if (kept.contains(ref.memory_id)) continue;
            // SQLite refuses to bind to a statement that was stepped and not reset, so the reset
            // has to come before the bind.
            live.reset();
            if (auto b = live.bind(1, ref.memory_id); !b) return std::unexpected(CoreError::from_sqlite(b.error()));
            if (!TRY(rows::step(live))) continue;
            kept.insert(ref.memory_id);
            if (!first) first = &ref;
        }
        // An answer with no live reference left gives no event and takes no place on the page.
        if (!first) continue;
        const std::string title(utf8::trim(stmt.text(3)));
        LedgerEvent e;
        e.id = "used:" + stmt.text(0);
        e.kind = LedgerFilter::used;
        e.at = chat::iso_to_millis(stmt.text(1));
        // The snippet stored with the answer is shown, not the memory's present wording. With
        // references A, A, B and C, where B is forgotten, the event shows A's snippet and a count
        // of 2.
        e.text = first->snippet;
        e.memory_id = first->memory_id;
        e.source = title.empty() ? std::string("From chat") : "From chat: " + title;
        e.count = static_cast<std::uint32_t>(kept.size());
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

json::Parsed<LedgerFilter> read_ledger_filter(const json::Value& value) {
    if (!value.is_string() && !value.is_object()) return std::unexpected(json::invalid_type(value, "string or map"));
    return static_cast<LedgerFilter>(TRY(json::read_unit_variant(value, filter_names)));
}

json::Value to_json(const std::vector<LedgerEvent>& events) {
    json::Value out = json::Value::array();
    for (const auto& e : events)
        out.push_back(json::Value{{"id", e.id},
                                  {"kind", filter_names[static_cast<std::size_t>(e.kind)]},
                                  {"at", e.at},
                                  {"text", json::or_null(e.text)},
                                  {"memoryId", json::or_null(e.memory_id)},
                                  {"source", json::or_null(e.source)},
                                  {"count", e.count},
                                  {"entityKind", json::or_null(e.entity_kind)},
                                  {"verification", json::or_null(e.verification)},
                                  {"citations", e.citations}});
    return out;
}

Result<std::vector<LedgerEvent>> ledger_events(db::Connection& conn, std::optional<LedgerFilter> filter,
                                               std::optional<std::int64_t> before,
                                               const std::optional<std::string>& before_id, std::uint32_t limit) {
    const std::uint32_t page = home::page_size(limit);
    // The id only breaks ties within the cursor's time, so it is dropped when no time is given.
    const Cursor cursor{before, before ? before_id : std::nullopt};
    std::vector<LedgerEvent> events;
    auto take = [&](std::vector<LedgerEvent> more) {
        for (auto& e : more) events.push_back(std::move(e));
    };
    // Each kind is asked for a whole page, since the newest events may all be of one kind.
    if (!filter || filter == LedgerFilter::remembered) take(TRY(remembered(conn, cursor, page)));
    if (!filter || filter == LedgerFilter::forgotten) take(TRY(forgotten(conn, cursor, page)));
    if (!filter || filter == LedgerFilter::used) take(TRY(used(conn, cursor, page)));
    // Newest first, and for equal times the greater id first, exactly the order the cursor
    // condition continues from.
    std::stable_sort(events.begin(), events.end(), [](const LedgerEvent& a, const LedgerEvent& b) {
        return a.at != b.at ? a.at > b.at : a.id > b.id;
    });
    // With a page of 2, remembered events at 90 and 70 and a forgotten one at 80 merge to 90, 80,
    // 70 and are cut to 90, 80. The event at 70 is found again by the next query, whose cursor is
    // 80.
    if (events.size() > page) events.resize(page);
    return events;
}

}  // namespace tolvar::memory::ledger_events
