/*
 * Removes what stored replies still carry of memories and documents that have been deleted.
 * redact_answer handles a single message, redact_forgotten_answers sweeps all replies that cite a
 * deleted memory, and mark_forgotten_citations does so for deleted documents. A deleted memory
 * costs the reply its whole text and its thread the summary; a deleted document only blanks the
 * quotes taken from it. No transaction is opened here, so a caller that wants the several updates
 * to hold together must bring its own.
 */
#include "memory/answer_redaction.h"

#include <set>
#include <vector>

#include "json.h"

namespace tolvar::memory {

namespace {

// A missing, malformed or non-array value reads as an empty list, so callers can loop without
// further checks.
json::Value parse_list(const std::optional<std::string>& stored) {
    if (!stored) return json::Value::array();
    auto parsed = json::parse(*stored);
    return parsed && parsed->is_array() ? *parsed : json::Value::array();
}

// A list that cannot be written becomes an empty one: the citations are lost, but the update still
// goes ahead and no old snippet stays in the column.
std::string write_list(const json::Value& list) {
    try {
        return json::dump(json::sorted_members(list));
    } catch (...) {
        return "[]";
    }
}

std::optional<std::string> string_member(const json::Value& element, const char* name) {
    auto it = element.find(name);
    if (it == element.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An id without a row counts as not deleted, so its snippet is left alone.
Result<bool> memory_deleted(db::Connection& conn, const std::string& id) {
    return TRY(conn.query_value<std::int64_t>("SELECT status = 'deleted' FROM memory WHERE id = ?1", id)).value_or(0) != 0;
}

// Keeps the element and its other members, so the citation still shows in the list. The empty
// snippet is also what takes the reply out of the sweep's query.
void mark_ref(json::Value& element) {
    element["snippet"] = "";
    element["forgotten"] = true;
}

// Replaces the entire reply text, since the words drawn from one memory cannot be told from the
// rest, and clears the reasoning, which may repeat them.
Result<> rewrite_reply(db::Connection& conn, std::string_view message_id, const std::string& refs) {
    TRY(conn.execute("UPDATE message SET memory_refs_json = ?2, content = ?3, reasoning = NULL WHERE id = ?1",
                     message_id, refs, forgotten_answer_text));
    return {};
}

// The summary may have been made from the redacted reply. The id it reached goes with it, so the
// thread does not claim to be summarised up to a point without a summary.
Result<> drop_summary(db::Connection& conn, std::string_view thread_id) {
    TRY(conn.execute("UPDATE thread SET summary = NULL, summary_through_id = NULL WHERE id = ?1", thread_id));
    return {};
}

}  // namespace

// json_valid guards each json_each below: one malformed stored list would
// otherwise fail the statement, and with it the Forget or the reply's finish.
Result<bool> message_cites_forgotten(db::Connection& conn, std::string_view message_id) {
    // The LEFT JOIN keeps references that match no memory row, so one already marked forgotten
    // still counts. The type test comes before json_extract because a plain string element is not
    // JSON by itself and would raise an error.
    auto found = TRY(conn.query_value<std::int64_t>(
        "SELECT EXISTS( SELECT 1 FROM message m, json_each(CASE WHEN json_valid(m.memory_refs_json) THEN "
        "m.memory_refs_json ELSE '[]' END) j LEFT JOIN memory mem ON mem.id = CASE WHEN j.type = 'object' THEN "
        "json_extract(j.value, '$.memoryId') END WHERE m.id = ?1 AND (mem.status = 'deleted' OR (j.type = 'object' "
        "AND json_extract(j.value, '$.forgotten') = 1)) )",
        message_id));
    return found.value_or(0) != 0;
}

// Returns true if the reply was rewritten, false if it cites nothing forgotten or does not exist.
Result<bool> redact_answer(db::Connection& conn, std::string_view message_id) {
    if (!TRY(message_cites_forgotten(conn, message_id))) return false;
    std::optional<std::pair<std::string, std::optional<std::string>>> row;
    TRY(conn.for_each("SELECT thread_id, memory_refs_json FROM message WHERE id = ?1",
                      [&](db::Statement& s) { row.emplace(s.text(0), s.optional_text(1)); }, message_id));
    if (!row) return false;
    json::Value refs = parse_list(row->second);
    for (auto& element : refs) {
        if (!element.is_object()) continue;
        auto forgotten = element.find("forgotten");
        // A reference already marked has its snippet blanked again without asking the memory
        // table, so the mark holds even if the memory's row is gone.
        if (forgotten != element.end() && forgotten->is_boolean() && forgotten->get<bool>()) {
            mark_ref(element);
            continue;
        }
        if (auto id = string_member(element, "memoryId"); id && TRY(memory_deleted(conn, *id))) mark_ref(element);
    }
    // With references to a deleted memory A and a live memory B, only A is marked and B keeps its
    // snippet, yet the reply text is replaced as a whole.
    TRY(rewrite_reply(conn, message_id, write_list(refs)));
    TRY(drop_summary(conn, row->first));
    return true;
}

Result<> redact_forgotten_answers(db::Connection& conn) {
    struct Reply {
        std::string id, thread_id;
        std::optional<std::string> refs;
    };
    // All matches are collected before the first update, so the query is not still reading the
    // message table while its rows change. Replies whose snippets are already blank are not
    // selected, which makes a second run do nothing.
    std::vector<Reply> replies;
    TRY(conn.for_each(
        "SELECT m.id, m.thread_id, m.memory_refs_json FROM message m WHERE json_valid(m.memory_refs_json) AND EXISTS "
        "( SELECT 1 FROM json_each(m.memory_refs_json) j JOIN memory mem ON mem.id = json_extract(j.value, "
        "'$.memoryId') WHERE j.type = 'object' AND mem.status = 'deleted' AND coalesce(json_extract(j.value, "
        "'$.snippet'), '') != '')",
        [&](db::Statement& s) { replies.push_back({s.text(0), s.text(1), s.optional_text(2)}); }));
    // A set, so a thread with several redacted replies has its summary dropped once.
    std::set<std::string> threads;
    for (const auto& reply : replies) {
        json::Value refs = parse_list(reply.refs);
        for (auto& element : refs) {
            if (!element.is_object()) continue;
            if (auto id = string_member(element, "memoryId"); id && TRY(memory_deleted(conn, *id))) mark_ref(element);
        }
        TRY(rewrite_reply(conn, reply.id, write_list(refs)));
        threads.insert(reply.thread_id);
    }
    for (const auto& thread : threads) TRY(drop_summary(conn, thread));
    return {};
}

// Follows the same collect-then-update pattern, but touches only the citation list: content,
// reasoning and the thread's summary stay as they are.
Result<> mark_forgotten_citations(db::Connection& conn) {
    std::vector<std::pair<std::string, std::optional<std::string>>> replies;
    TRY(conn.for_each(
        "SELECT m.id, m.document_sources_json FROM message m WHERE json_valid(m.document_sources_json) AND EXISTS ( "
        "SELECT 1 FROM json_each(m.document_sources_json) j JOIN source_document sd ON sd.id = json_extract(j.value, "
        "'$.documentId') WHERE j.type = 'object' AND sd.state = 'deleted' AND coalesce(json_extract(j.value, "
        "'$.quote'), '') != '')",
        [&](db::Statement& s) { replies.emplace_back(s.text(0), s.optional_text(1)); }));
    for (const auto& [id, stored] : replies) {
        json::Value sources = parse_list(stored);
        for (auto& element : sources) {
            if (!element.is_object()) continue;
            auto doc = string_member(element, "documentId");
            if (!doc) continue;
            auto deleted = TRY(conn.query_value<std::int64_t>(
                "SELECT state = 'deleted' FROM source_document WHERE id = ?1", *doc));
            // Citations of live or unknown documents keep their quotes; only the elements of
            // deleted ones are changed before the list is written back.
            if (deleted.value_or(0) == 0) continue;
            element["quote"] = "";
            element["forgotten"] = true;
        }
        TRY(conn.execute("UPDATE message SET document_sources_json = ?2 WHERE id = ?1", id, write_list(sources)));
    }
    return {};
}

}  // namespace tolvar::memory
