/*
 * Collects, through read-only queries, the ids and counts that forgetting one target would touch.
 * forget_preview checks the target, lists the rows that belong to its kind, and gathers the
 * memories that go with it. One shared loop then walks those memories for versions, commitments
 * and correction reviews, and the two counters receive the same list at the end, so their numbers
 * cover the memories that were listed. to_json turns the filled struct into a JSON object. A
 * failing query ends the preview through TRY, so a half-filled result is not returned.
 */
#include "memory/forget_preview.h"

#include <algorithm>

#include "memory/forget.h"

namespace tolvar::memory {

namespace {

// Joins n copies of `one` with commas for an SQL list: n = 3 with "(?)" gives "(?), (?), (?)", and
// n = 0 gives an empty string. The ids themselves stay out of the statement text and are bound
// later.
std::string placeholders(std::size_t n, std::string_view one) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += one;
    }
    return out;
}

// Binds the ids to parameters 1 to ids.size() in order, so the statement must hold exactly that
// many placeholders and no parameter of its own.
Result<std::uint32_t> count_bound(db::Connection& conn, const std::string& sql, const std::vector<std::string>& ids) {
    auto stmt = TRY(conn.prepare(sql));
    for (std::size_t i = 0; i < ids.size(); ++i) TRY(stmt.bind(static_cast<int>(i + 1), ids[i]));
    const bool row = TRY(stmt.step());
    const std::int64_t n = row ? stmt.int64(0) : 0;
    // Clamped at both ends before narrowing: a negative value becomes 0 and one above UINT32_MAX
    // stays at UINT32_MAX instead of wrapping round to a small count.
    return n < 0 ? 0u : static_cast<std::uint32_t>(std::min<std::int64_t>(n, UINT32_MAX));
}

}  // namespace

// EXISTS stops at the first fitting reference, so a reply citing three of the memories adds 1. A
// missing `profile` reads as 0 and counts; profile 1 with matched 0 does not; profile 1 with
// matched 1 does.
Result<std::uint32_t> count_answers_citing(db::Connection& conn, const std::vector<std::string>& memory_ids) {
    // With no ids the VALUES list would be empty, which is a syntax error in SQLite.
    if (memory_ids.empty()) return 0u;
    // json_valid first and json_extract only on objects: one malformed list
    // would otherwise fail the statement and with it the whole preview.
    return count_bound(conn,
                       "SELECT count(*) FROM message m JOIN thread t ON t.id = m.thread_id WHERE m.role = 'assistant' AND "
                       "t.private = 0 AND json_valid(m.memory_refs_json) AND EXISTS ( SELECT 1 FROM "
                       "json_each(m.memory_refs_json) j WHERE j.type = 'object' AND json_extract(j.value, '$.memoryId') IN "
                       "(VALUES " + placeholders(memory_ids.size(), "(?)") +
                           ") AND (coalesce(json_extract(j.value, '$.profile'), 0) = 0 OR "
                           "coalesce(json_extract(j.value, '$.matched'), 0) = 1))",
                       memory_ids);
}

Result<std::uint32_t> count_search_vectors(db::Connection& conn, const std::vector<std::string>& memory_ids) {
    if (memory_ids.empty()) return 0u;
    // Counts rows, not memories: a memory with two vector rows adds 2.
    return count_bound(conn,
                       "SELECT count(*) FROM memory_vector WHERE memory_id IN (" +
                           placeholders(memory_ids.size(), "?") + ")",
                       memory_ids);
}

json::Value to_json(const ForgetPreview& preview) {
    json::Value out = json::Value::object();
    json::Value items = json::Value::array();
    for (const auto& item : preview.will_remove) {
        json::Value one = json::Value::object();
        one["kind"] = item.kind;
        one["id"] = item.id;
        items.push_back(std::move(one));
    }
    out["will_remove"] = std::move(items);
    out["commitments_that_lose_link"] = preview.commitments_that_lose_link;
    out["closes_correction_reviews"] = preview.closes_correction_reviews;
    // The key is present in both cases, with null when no document stays, so a reader can rely on
    // finding it.
    out["document_stays"] = preview.document_stays ? json::Value(*preview.document_stays) : json::Value(nullptr);
    out["export_dates"] = preview.export_dates;
    out["chat_answers_citing"] = preview.chat_answers_citing;
    out["search_vectors"] = preview.search_vectors;
    return out;
}

// Fills the preview in a fixed order: the target's own rows first, then for each memory its id,
// its versions and what hangs on them. Nothing is collected before check_target has accepted the
// kind and id.
Result<ForgetPreview> forget_preview(db::Connection& conn, EntityKind kind, std::string_view id) {
    TRY(check_target(conn, kind, id));
    ForgetPreview out;
    // The first ten characters of the timestamp are the day, so DISTINCT folds two exports on one
    // day into one entry. The query is not tied to the target: it lists the days of all recorded
    // exports.
    TRY(conn.for_each("SELECT DISTINCT substr(occurred_at, 1, 10) FROM audit_event WHERE action = 'export' ORDER BY 1",
                      [&](db::Statement& s) { out.export_dates.push_back(s.text(0)); }));
    // Appends without looking for duplicates, so the calls below must not list the same row twice
    // under one kind.
    auto add = [&](std::string_view what, const std::vector<std::string>& ids) {
        for (const auto& one : ids) out.will_remove.push_back({std::string(what), one});
    };
    const std::string target(id);
    std::vector<std::string> memories;
    // Only a memory or a document target fills `memories`. For a commitment or a candidate it
    // stays empty, the loop below does not run, and both counts at the end are 0.
    switch (kind) {
        case EntityKind::memory: {
            auto files = TRY(memory_file_documents(conn, id));
            // Reported as staying and not added to will_remove; when there are several files, the
            // first one stands for them.
            if (!files.empty()) out.document_stays = files.front();
            memories.push_back(target);
            break;
        }
        case EntityKind::source_document:
            add("document", {target});
            add("candidate", TRY(query_ids(conn, "SELECT id FROM candidate WHERE source_document_id = ?1 ORDER BY rowid", id)));
            // A memory belongs to the document when any of its versions was extracted from it, not
            // just the current one. DISTINCT is needed because two versions of one memory may come
            // from the same document, and the loop below expects each memory once.
            memories = TRY(query_ids(conn,
                                     "SELECT DISTINCT mv.memory_id FROM memory_version mv JOIN candidate c ON c.id = "
                                     "mv.origin_ref JOIN memory m ON m.id = mv.memory_id WHERE mv.origin_kind = "
                                     "'extraction' AND c.source_document_id = ?1 AND m.status != 'deleted' ORDER BY "
                                     "mv.memory_id",
                                     id));
            break;
        case EntityKind::commitment:
            add("commitment", {target});
            add("commitment", TRY(live_series_members(conn, id)));
            break;
        case EntityKind::candidate:
            // A released candidate takes along the one it was released from. When
            // released_from_candidate_id is NULL the comparison matches nothing and the target is
            // listed alone.
            add("candidate", TRY(query_ids(conn,
                                           "SELECT id FROM candidate WHERE id = ?1 OR id = (SELECT "
                                           "released_from_candidate_id FROM candidate WHERE id = ?1) ORDER BY id",
                                           id)));
            break;
    }
    for (const auto& memory : memories) {
        add("memory", {memory});
        // Covers older versions as well as the current one, oldest first; the id settles equal
        // timestamps.
        add("version", TRY(query_ids(conn, "SELECT id FROM memory_version WHERE memory_id = ?1 ORDER BY created_at, id",
                                     memory)));
        // A document target has already listed itself and its candidates, so this part is for a
        // memory target. origin_ref is used as a candidate id just where origin_kind is
        // 'extraction'. A document goes along if its origin has one of the four prefixes, no
        // foreign candidate of it is pending, and no other undeleted memory was extracted from it:
        // a chat message that gave two memories stays while the second one lives. The substr
        // lengths 13, 17, 18 and 13 are those of the prefixes, trailing space included, and must
        // change with them.
        if (kind == EntityKind::memory) {
            add("candidate",
                TRY(query_ids(conn,
                              "SELECT id FROM candidate WHERE id IN (SELECT origin_ref FROM memory_version WHERE "
                              "memory_id = ?1 AND origin_kind = 'extraction') OR id IN (SELECT "
                              "c.released_from_candidate_id FROM candidate c JOIN memory_version mv ON mv.origin_ref = "
                              "c.id WHERE mv.memory_id = ?1 AND mv.origin_kind = 'extraction') ORDER BY id",
                              memory)));
            // The chat-made documents this Forget retires with the memory.
            add("document",
                TRY(query_ids(conn,
                              "SELECT DISTINCT sd.id FROM candidate c JOIN memory_version mv ON mv.origin_ref = c.id "
                              "JOIN source_document sd ON sd.id = c.source_document_id WHERE mv.memory_id = ?1 AND "
                              "mv.origin_kind = 'extraction' AND sd.state != 'deleted' AND (substr(sd.origin, 1, 13) = "
                              "'chat message ' OR substr(sd.origin, 1, 17) = 'photo in message ' OR substr(sd.origin, "
                              "1, 18) = 'typed in Remember ' OR substr(sd.origin, 1, 13) = 'brought from ') AND NOT "
                              "EXISTS (SELECT 1 FROM candidate p WHERE p.source_document_id = sd.id AND p.state = "
                              "'pending' AND p.id NOT IN (" + std::string(own_candidates_sql) +
                              ")) AND NOT EXISTS (SELECT 1 FROM candidate o JOIN memory_version ov ON "
                              "ov.origin_ref = o.id AND ov.origin_kind = 'extraction' JOIN memory om ON om.id = "
                              "ov.memory_id WHERE o.source_document_id = sd.id AND om.status != 'deleted' AND om.id != "
                              "?1) ORDER BY sd.id",
                              memory)));
        }
        // DISTINCT works within one memory, while two memories of the same document can support
        // the same commitment. The search through the list keeps such a commitment once, at its
        // first place. Links in a status other than active or manual are not reported.
        for (const auto& c : TRY(query_ids(conn,
                                           "SELECT DISTINCT ro.commitment_id FROM relies_on ro JOIN memory_version mv ON "
                                           "mv.id = ro.memory_version_id JOIN commitment c ON c.id = ro.commitment_id "
                                           "WHERE mv.memory_id = ?1 AND ro.status IN ('active', 'manual') AND c.status "
                                           "!= 'deleted' ORDER BY ro.commitment_id",
                                           memory)))
            if (std::find(out.commitments_that_lose_link.begin(), out.commitments_that_lose_link.end(), c) ==
                out.commitments_that_lose_link.end())
                out.commitments_that_lose_link.push_back(c);
        // A review is found through its correction event, which carries the memory's id; the
        // review row itself knows just the event.
        auto reviews = TRY(query_ids(conn,
                                     "SELECT io.entity_id FROM interrupted_operation io JOIN correction_event ce ON ce.id "
                                     "= io.entity_id WHERE io.operation_type = 'correction_review' AND ce.memory_id = ?1 "
                                     "ORDER BY io.entity_id",
                                     memory));
        out.closes_correction_reviews.insert(out.closes_correction_reviews.end(), reviews.begin(), reviews.end());
    }
    // Runs after the switch has settled `memories`, and in one call for the whole list: counting
    // per memory would count a reply twice when it cites two of them.
    out.chat_answers_citing = TRY(count_answers_citing(conn, memories));
    out.search_vectors = TRY(count_search_vectors(conn, memories));
    return out;
}

}  // namespace tolvar::memory
