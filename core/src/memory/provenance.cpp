/*
 * Rebuilds where a remembered wording came from and which versions preceded it. Two recursive
 * walks follow supersedes_version_id back from a version to the wording that began it, one for
 * provenance and one for the quote, while validated_history goes the other way, from root to
 * newest. open_detail combines all three, and source_label turns the resulting Provenance into the
 * label shown for it. history, provenance and open_detail enter the barrier before they read; the
 * functions they call here take none.
 */
#include "memory/provenance.h"

#include <map>
#include <set>

#include "barrier.h"
#include "chat/service/service.h"
#include "failure_injection.h"
#include "memory/records.h"
#include "memory/source_app.h"
#include "utf8.h"

namespace tolvar::memory {

namespace {

struct HeldRow {
    std::optional<std::string> content;
    std::string effective_from;
    std::optional<std::string> retired_at;
    std::optional<std::string> supersedes_version_id;
};

// Nothing means either no such row or a NULL column: the outer optional stands for the row, the
// inner one for supersedes_version_id, and both collapse here.
Result<std::optional<std::string>> superseded_by_version(db::Connection& conn, std::string_view version_id) {
    auto v = TRY(conn.query_value<std::optional<std::string>>(
        "SELECT supersedes_version_id FROM memory_version WHERE id = ?1", version_id));
    return v ? *v : std::nullopt;
}

// Recurses until it meets a wording that is not a correction. For v3 (correction c2) over v2
// (correction c1) over v1 (extraction), origin and span come from v1's candidate; correction_id is
// set to c1, then overwritten with c2 as the calls return, so it names the correction of the
// version asked about.
Result<Provenance> provenance_walk(db::Connection& conn, std::string_view version_id, std::set<std::string>& seen) {
    // The whole recursion shares this set, so a repeated id means a loop; without the test such a
    // chain would recurse without end.
    if (!seen.insert(std::string(version_id)).second)
        return std::unexpected(CoreError::storage("memory version " + std::string(version_id) + " is its own earlier wording"));
    std::optional<std::pair<std::string, std::optional<std::string>>> row;
    TRY(conn.for_each("SELECT origin_kind, origin_ref FROM memory_version WHERE id = ?1",
                      [&](db::Statement& s) { row = std::pair(s.text(0), s.optional_text(1)); }, version_id));
    if (!row) return std::unexpected(CoreError::storage("no memory version with id " + std::string(version_id)));
    const auto& [kind, ref] = *row;
    if (kind == "user_entry") return Provenance{"typed by you", std::nullopt, std::nullopt, std::nullopt};
    if (kind == "user_correction") {
        auto earlier = TRY(superseded_by_version(conn, version_id));
        // A device that refused the earlier wording (its text broke a rule
        // here) holds the correction alone, which the person typed.
        if (!earlier) return Provenance{"typed by you", std::nullopt, std::nullopt, ref};
        auto out = TRY(provenance_walk(conn, *earlier, seen));
        out.correction_id = ref;
        return out;
    }
    if (kind == "extraction") {
        // An extraction must name its candidate. If the id is there but the candidate row is not,
        // the callback never runs and origin, span and released_from stay empty, without an error.
        if (!ref) return std::unexpected(CoreError::storage("extraction version " + std::string(version_id) + " has no candidate origin"));
        std::optional<std::string> span, released, document;
        TRY(conn.for_each("SELECT source_span, released_from_candidate_id, source_document_id FROM candidate WHERE id = ?1",
                          [&](db::Statement& s) {
                              span = s.optional_text(0);
                              released = s.optional_text(1);
                              document = s.optional_text(2);
                          },
                          *ref));
        std::optional<std::string> origin;
        if (document) origin = TRY(conn.query_value<std::string>("SELECT origin FROM source_document WHERE id = ?1", *document));
        // Text typed into Remember also has a candidate, yet counts as the person's own wording.
        // The span has to be left out: source_label takes a missing span to mean "Remembered by
        // you".
        if (origin && origin->starts_with("typed in Remember "))
            return Provenance{"typed by you", std::nullopt, released, std::nullopt};
        return Provenance{origin, span, released, std::nullopt};
    }
    return Provenance{kind, std::nullopt, std::nullopt, std::nullopt};
}

// Follows the same links as provenance_walk, but a loop, a failed read or a missing row ends in
// nothing instead of an error. Only a chain that leads back to an extraction has a quote; a
// correction passes the question to the version it replaced.
std::optional<std::string> quote_walk(db::Connection& conn, std::string_view version_id, std::set<std::string>& seen) {
    if (!seen.insert(std::string(version_id)).second) return std::nullopt;
    std::optional<std::pair<std::string, std::optional<std::string>>> row;
    auto read = conn.for_each("SELECT origin_kind, origin_ref FROM memory_version WHERE id = ?1",
                              [&](db::Statement& s) { row = std::pair(s.text(0), s.optional_text(1)); }, version_id);
    if (!read || !row) return std::nullopt;
    if (row->first == "extraction" && row->second) {
        auto quote = conn.query_value<std::optional<std::string>>("SELECT proposed_content FROM candidate WHERE id = ?1",
                                                                  *row->second);
        // The dereferences pass the read's result, the row and the nullable column in turn. Blank
        // text counts as no quote, but other text is returned untrimmed.
        if (!quote || !*quote || !**quote || utf8::trim(***quote).empty()) return std::nullopt;
        return ***quote;
    }
    if (row->first == "user_correction") {
        auto earlier = superseded_by_version(conn, version_id);
        if (!earlier || !*earlier) return std::nullopt;
        return quote_walk(conn, **earlier, seen);
    }
    return std::nullopt;
}

}  // namespace

json::Value to_json(const MemoryVersion& v) {
    json::Value out = json::Value::object();
    out["version_id"] = v.version_id;
    out["memory_id"] = v.memory_id;
    out["content"] = v.content;
    out["kind"] = json_name(v.kind);
    out["effective_from"] = v.effective_from;
    out["retired"] = v.retired_at.has_value();
    if (v.retired_at) out["retired_at"] = *v.retired_at;
    out["is_current"] = v.is_current;
    return out;
}

// These four keys are always present, with null for an empty field, unlike retired_at and quote,
// which are left out.
json::Value to_json(const Provenance& p) {
    auto opt = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); };
    json::Value out = json::Value::object();
    out["origin"] = opt(p.origin);
    out["source_span"] = opt(p.source_span);
    out["released_from"] = opt(p.released_from);
    out["correction_id"] = opt(p.correction_id);
    return out;
}

json::Value to_json(const MemoryDetail& d) {
    json::Value out = json::Value::object();
    out["version"] = to_json(d.version);
    out["provenance"] = to_json(d.provenance);
    out["source"] = d.source;
    if (d.quote) out["quote"] = *d.quote;
    out["use_in_answers"] = d.use_in_answers;
    return out;
}

// Indexes each version by the one it supersedes, then walks from the root. With v1 as root, v2
// over v1 and v3 over v2, successor maps v1 to v2 and v2 to v3, and the result is v1, v2, v3. A
// memory without versions gives an empty list, not an error.
Result<std::vector<MemoryVersion>> validated_history(db::Connection& conn, std::string_view memory_id) {
    const std::string id(memory_id);
    std::optional<std::pair<std::string, std::optional<std::string>>> memory;
    TRY(conn.for_each("SELECT kind, current_version_id FROM memory WHERE id = ?1",
                      [&](db::Statement& s) { memory = std::pair(s.text(0), s.optional_text(1)); }, memory_id));
    if (!memory) return std::unexpected(CoreError(errors::UnknownMemory{id}));
    auto kind = kind_from_text(memory->first);
    if (!kind)
        return std::unexpected(CoreError::storage("memory " + id + " has an unrecognised stored kind " + utf8::debug_quoted(memory->first)));

    std::map<std::string, HeldRow> rows;
    std::map<std::string, std::string> successor;
    std::optional<std::string> root;
    // The row callback returns nothing, so a fault is noted here, the rows after it are skipped,
    // and the function fails once the read ends.
    std::optional<CoreError> fault;
    TRY(conn.for_each(
        "SELECT id, content, effective_from, retired_at, supersedes_version_id FROM memory_version WHERE memory_id = ?1",
        [&](db::Statement& s) {
            if (fault) return;
            std::string vid = s.text(0);
            HeldRow row{s.optional_text(1), s.text(2), s.optional_text(3), s.optional_text(4)};
            if (!row.supersedes_version_id) {
                if (root) fault = CoreError::storage("memory " + id + " has more than one root version");
                root = vid;
            } else if (!successor.emplace(*row.supersedes_version_id, vid).second) {
                fault = CoreError::storage("memory " + id + "'s version chain forks: more than one version supersedes " +
                                *row.supersedes_version_id);
            }
            rows.emplace(std::move(vid), std::move(row));
        },
        memory_id));
    if (fault) return std::unexpected(*fault);

    std::vector<MemoryVersion> out;
    // Taking each version out of the map as it is walked also ends a loop:
    // a version met twice is no longer there.
    for (std::optional<std::string> at = root; at;) {
        auto node = rows.extract(*at);
        if (node.empty()) return std::unexpected(CoreError::storage("memory " + id + "'s version chain is broken at " + *at));
        auto& row = node.mapped();
        // A pointer that is empty or names a version outside this chain leaves is_current false
        // throughout. That is no error here, but open_detail treats it as one.
        out.push_back(MemoryVersion{*at, id, row.content.value_or(""), *kind, row.effective_from, row.retired_at,
                                    memory->second == *at});
        auto next = successor.find(*at);
        if (next == successor.end()) at.reset();
        else at = next->second;
    }
    // Rows still held were never reached: a loop apart from the root, a version whose predecessor
    // is not in this memory, or all of them when there is no root.
    if (!rows.empty())
        return std::unexpected(CoreError::storage("memory " + id + " has " + std::to_string(rows.size()) +
                                       " version(s) unreachable from its root"));
    failure_injection::pause_at("memory::history::before_return");
    return out;
}

// The guard lives until the return, so the barrier covers the whole read. Status is not checked,
// unlike in open_detail.
Result<std::vector<MemoryVersion>> history(db::Connection& conn, std::string_view memory_id) {
    auto guard = TRY(barrier::enter({std::string(memory_id)}));
    return validated_history(conn, memory_id);
}

Result<Provenance> provenance_of(db::Connection& conn, std::string_view version_id) {
    std::set<std::string> seen;
    return provenance_walk(conn, version_id, seen);
}

Result<Provenance> provenance(db::Connection& conn, std::string_view version_id) {
    auto guard = TRY(barrier::enter({std::string(version_id)}));
    auto out = TRY(provenance_of(conn, version_id));
    failure_injection::pause_at("memory::provenance::before_return");
    return out;
}

std::optional<std::string> quote_of(db::Connection& conn, std::string_view version_id) {
    std::set<std::string> seen;
    return quote_walk(conn, version_id, seen);
}

// Calls the forms that take no barrier, because its own guard already covers the reads below. A
// memory that exists but is not active answers UnknownMemory, just as a missing one does.
Result<MemoryDetail> open_detail(db::Connection& conn, std::string_view memory_id) {
    const std::string id(memory_id);
    auto guard = TRY(barrier::enter({id}));
    std::optional<std::pair<std::optional<std::string>, std::string>> memory;
    TRY(conn.for_each("SELECT current_version_id, status FROM memory WHERE id = ?1",
                      [&](db::Statement& s) { memory = std::pair(s.optional_text(0), s.text(1)); }, memory_id));
    if (!memory || memory->second != "active") return std::unexpected(CoreError(errors::UnknownMemory{id}));
    auto versions = TRY(validated_history(conn, memory_id));
    auto current = std::find_if(versions.begin(), versions.end(), [](const MemoryVersion& v) { return v.is_current; });
    if (current == versions.end()) {
        std::string pointer = memory->first ? "Some(" + utf8::debug_quoted(*memory->first) + ")" : "None";
        return std::unexpected(CoreError::storage("memory " + id + " reports no current version (its pointer is " + pointer + ")"));
    }
    MemoryDetail detail;
    detail.version = *current;
    detail.provenance = TRY(provenance_of(conn, current->version_id));
    detail.source = TRY(source_label(conn, detail.provenance));
    // An error from the provenance or the label fails the whole detail; a failed quote read only
    // leaves the quote out.
    detail.quote = quote_of(conn, current->version_id);
    detail.use_in_answers = TRY(conn.query_value<std::int64_t>("SELECT use_in_answers FROM memory WHERE id = ?1", memory_id))
                                .value_or(0) != 0;
    return detail;
}

Result<std::vector<std::string>> relies_on(db::Connection& conn, std::string_view version_id) {
    std::vector<std::string> out;
    TRY(conn.for_each("SELECT DISTINCT commitment_id FROM relies_on WHERE memory_version_id = ?1 AND status IN ('active', "
                      "'manual') ORDER BY commitment_id",
                      [&](db::Statement& s) { out.push_back(s.text(0)); }, version_id));
    return out;
}

// Reads the thread's title beside its first user message by n. A title equal to what
// fallback_title makes of that message counts as automatic; with no user message there is nothing
// to compare and the title stands. An unknown message id gives nothing.
Result<std::optional<std::string>> chat_title(db::Connection& conn, std::string_view message_id) {
    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> row;
    TRY(conn.for_each(
        "SELECT t.title, (SELECT m2.content FROM message m2 WHERE m2.thread_id = t.id AND m2.role = 'user' ORDER BY m2.n "
        "LIMIT 1) FROM message m JOIN thread t ON t.id = m.thread_id WHERE m.id = ?1",
        [&](db::Statement& s) { row = std::pair(s.optional_text(0), s.optional_text(1)); }, message_id));
    if (!row || !row->first) return std::optional<std::string>{};
    auto title = utf8::trim(*row->first);
    if (title.empty()) return std::optional<std::string>{};
    if (row->second && title == chat::service::fallback_title(*row->second)) return std::optional<std::string>{};
    return std::optional<std::string>(title);
}

// The tests run in order and the last line takes whatever is left, so a test for another kind of
// origin must stand above it. A missing span settles the label whatever the origin says.
Result<std::string> source_label(db::Connection& conn, const Provenance& p) {
    const std::string origin = p.origin.value_or("");
    if (!p.source_span || origin.starts_with("typed in Remember ")) return std::string("Remembered by you");
    // Passes app_label the one word after "brought from ", up to the next space or the end. The
    // cut relies on app_of_origin accepting only origins with that prefix.
    if (app_of_origin(origin)) {
        auto rest = origin.substr(std::string_view("brought from ").size());
        return "Brought from " + std::string(app_label(rest.substr(0, rest.find(' '))));
    }
    // For "chat message 42" the prefix takes 13 characters, so "42" is looked up: with the title
    // "Trip" the label is "From chat: Trip", without one just "From chat".
    auto titled = [&](std::string_view prefix, std::string_view label) -> Result<std::string> {
        auto title = TRY(chat_title(conn, origin.substr(prefix.size())));
        if (title) {
            auto trimmed = utf8::trim(*title);
            if (!trimmed.empty()) return std::string(label) + ": " + std::string(trimmed);
        }
        return std::string(label);
    };
    if (origin.starts_with("chat message ")) return titled("chat message ", "From chat");
    if (origin.starts_with("photo in message ")) return titled("photo in message ", "From a photo in chat");
    return "From document: " + origin;
}

}  // namespace tolvar::memory
