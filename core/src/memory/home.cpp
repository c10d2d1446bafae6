/*
 * Answers the read queries behind a browsable view of what is stored: totals, facet counts,
 * filtered pages of memories, documents and pending proposals. bound_of turns a MemoryFilter into
 * SQL parameters for the conditions built by shared_where, so list_filtered and filter_counts
 * select memories by the same rules. Search text passes through like_pattern and search_patterns
 * on its way there. The prefix of a document's origin decides whether it counts as a document of
 * its own and how its proposals are labelled. The to_json overloads shape the results.
 */
#include "memory/home.h"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "barrier.h"
#include "chat/rows.h"
#include "chat/view.h"
#include "db/search_fold.h"
#include "memory/document_search.h"
#include "memory/provenance.h"
#include "memory/records.h"
#include "utf8.h"

namespace tolvar::memory::home {

namespace {

namespace rows = chat::rows;

// Position matters in these tables: the enums are cast to and from an index, and the facet counts
// a, b and c follow the same order. Reordering one would mislabel values without an error.
constexpr std::array<std::string_view, 3> source_names{"chat", "note", "document"};
constexpr std::array<std::string_view, 3> kind_names{"preference", "assertion", "sourced_fact"};
constexpr std::array<std::string_view, 5> app_keys{"chatgpt", "claude", "gemini", "copilot", "other"};

// Tests a prefix in SQL without a hand-counted length, and case-sensitively, unlike SQLite's LIKE.
// The prefix is pasted between quotes, so it must be a fixed text without a quote in it.
std::string starts(std::string_view column, std::string_view prefix) {
    return fmt::format("substr({0}, 1, length('{1}')) = '{1}'", column, prefix);
}

// Parameters by first appearance: :pattern 1, :kind 2, :source 3, :since 4,
// :use 5, :brought 6. The stored side is folded by fold_text, in full.
// A memory's origin class is kept on its row (source_class), from its first
// version, by the store's triggers; so is whether its current version holds
// words (has_content), which lets a read with no text pattern skip the
// versions altogether.
std::string shared_where(bool words) {
    // A parameter bound to NULL switches its condition off, so one statement serves every
    // combination of filters. The form without words still names :pattern, which keeps it
    // parameter 1 and the others on their numbers. Creation times are compared as text, so :since
    // is formatted to the same layout; dividing by 1000.0 keeps the milliseconds, as 1500 becomes
    // second 01.500. :brought looks at all versions of a memory, not just the current one.
    return fmt::format(
        " FROM memory m{} WHERE m.status = 'active' AND {} AND "
        "(:kind IS NULL OR m.kind = :kind) AND (:source IS NULL OR m.source_class = :source) AND (:since IS NULL OR "
        "m.created_at >= strftime('%Y-%m-%dT%H:%M:%fZ', :since / 1000.0, 'unixepoch')) AND (:use IS NULL OR "
        "m.use_in_answers = :use) AND (:brought IS NULL OR EXISTS (SELECT 1 FROM memory_version bv JOIN candidate "
        "bc ON bc.id = bv.origin_ref JOIN source_document bd ON bd.id = bc.source_document_id WHERE bv.memory_id = "
        "m.id AND bv.origin_kind = 'extraction' AND bd.state = 'ingested' AND bd.origin LIKE :brought))",
        words ? " JOIN memory_version v ON v.id = m.current_version_id" : "",
        words ? "v.content IS NOT NULL AND (:pattern IS NULL OR EXISTS (SELECT 1 FROM json_each(:pattern) p WHERE "
                "fold_text(v.content) LIKE p.value ESCAPE '\\'))"
              : "m.has_content = 1 AND :pattern IS NULL");
}

// Every row meets it (has_content is 0 or 1); a statement that names it
// may read the facet index, which no other statement can.
constexpr std::string_view facet_rows = "has_content IN (0, 1)";

// The filter as the statement takes it; an empty field means that filter is off.
struct Bound {
    std::optional<std::string> pattern;
    std::optional<std::string> kind;
    std::optional<std::string> source;
    std::optional<std::int64_t> since;
    std::optional<std::int64_t> use;
    std::optional<std::string> brought;
};

Bound bound_of(const MemoryFilter& f) {
    Bound b;
    // Holds a JSON array of patterns, which the statement opens with json_each, not a single
    // pattern.
    b.pattern = search_patterns(f.query);
    if (f.kind) b.kind = std::string(tolvar::json_name(*f.kind));
    if (f.source) b.source = std::string(json_name(*f.source));
    b.since = f.since;
    // Three states: no value for both kinds of memory, 1 for those used in answers, 0 for those
    // kept out.
    if (f.use_in_answers) b.use = *f.use_in_answers ? 1 : 0;
    // The space before the % ends the key, so one key cannot match a longer key that begins with
    // it.
    if (f.brought_from) b.brought = fmt::format("brought from {} %", key_of(*f.brought_from));
    return b;
}

// Binds by position, so the order here must stay the parameter order of shared_where.
Result<db::Statement> prepared(db::Connection& conn, std::string_view sql, const Bound& b) {
    return rows::bound(conn, sql, b.pattern, b.kind, b.source, b.since, b.use, b.brought);
}

// Raised to 0 before the cast, since a negative number would turn into a huge unsigned one.
std::uint32_t count_of(const db::Statement& stmt, int column) {
    return static_cast<std::uint32_t>(std::max<std::int64_t>(stmt.int64(column), 0));
}

// A statement that yields no row counts as 0; a failing one returns its error.
Result<std::uint32_t> count(db::Connection& conn, std::string_view sql) {
    auto n = TRY(rows::read_first(conn, sql, [](const db::Statement& s) -> Result<std::int64_t> { return s.int64(0); }));
    return static_cast<std::uint32_t>(std::max<std::int64_t>(n.value_or(0), 0));
}

// True in SQL for origins with none of the four prefixes, which leaves the documents that were
// imported as such.
std::string not_chat_or_brought(std::string_view column) {
    return fmt::format("NOT ({} OR {} OR {} OR {})", starts(column, "chat message "), starts(column, "photo in message "),
                    starts(column, "typed in Remember "), starts(column, "brought from "));
}

// Prefixes are tried first, then the app lookup; whatever is left is shown as a document with its
// full origin, so "report.pdf" becomes "From document: report.pdf".
std::string review_label(std::string_view origin) {
    if (origin.starts_with("typed in Remember ")) return "Remembered by you";
    if (origin.starts_with("chat message ")) return "From chat";
    if (origin.starts_with("photo in message ")) return "From a photo in chat";
    if (auto app = app_of_origin(origin)) return fmt::format("From {}", app_label(key_of(*app)));
    return fmt::format("From document: {}", origin);
}

}  // namespace

std::string_view json_name(MemorySource source) { return source_names[static_cast<std::size_t>(source)]; }

json::Parsed<MemorySource> read_memory_source(const json::Value& value) {
    // Checked here so that a number, a list or null gets an error naming both accepted shapes;
    // strings and objects go on to read_unit_variant.
    if (!value.is_string() && !value.is_object()) return std::unexpected(json::invalid_type(value, "string or map"));
    return static_cast<MemorySource>(TRY(json::read_unit_variant(value, source_names)));
}

json::Parsed<SourceApp> read_source_app(const json::Value& value) {
    if (!value.is_string() && !value.is_object()) return std::unexpected(json::invalid_type(value, "string or map"));
    // The index found in app_keys becomes the enum value, so the enumerators must stand in the
    // order of that table.
    return static_cast<SourceApp>(TRY(json::read_unit_variant(value, app_keys)));
}

json::Value to_json(const Overview& o) {
    return json::Value{{"memories", o.memories},       {"documents", o.documents}, {"commitments", o.commitments},
                       {"proposals", o.proposals},     {"forgotten", o.forgotten}};
}

// a, b and c are given their names here, in the order of kind_names and source_names. The stored
// name sourced_fact is written as sourcedFact.
json::Value to_json(const FilterCounts& c) {
    return json::Value{
        {"matching", c.matching},
        {"kinds", {{"preference", c.kinds.a}, {"assertion", c.kinds.b}, {"sourcedFact", c.kinds.c}}},
        {"sources", {{"chat", c.sources.a}, {"note", c.sources.b}, {"document", c.sources.c}}}};
}

json::Value to_json(const std::vector<MemoryListItem>& items) {
    json::Value out = json::Value::array();
    for (const auto& i : items)
        out.push_back(json::Value{{"memoryId", i.memory_id},
                                  {"text", i.text},
                                  {"kind", tolvar::json_name(i.kind)},
                                  {"source", i.source},
                                  {"createdAt", i.created_at},
                                  {"useInAnswers", i.use_in_answers}});
    return out;
}

// The interrupted flag leaves as a word in `status`, "interrupted" or "read", rather than as a
// boolean.
json::Value to_json(const std::vector<DocumentItem>& items) {
    json::Value out = json::Value::array();
    for (const auto& d : items)
        out.push_back(json::Value{{"documentId", d.document_id},
                                  {"name", d.name},
                                  {"importedAt", d.imported_at},
                                  {"status", d.interrupted ? "interrupted" : "read"},
                                  {"proposed", d.proposed},
                                  {"kept", d.kept},
                                  {"dismissed", d.dismissed},
                                  {"leftToReview", d.left_to_review},
                                  {"heldBack", d.held_back}});
    return out;
}

json::Value to_json(const ReviewItem& r) {
    json::Value out{{"candidateId", r.candidate_id},
                    {"content", r.content},
                    {"source", r.source},
                    {"createdAt", r.created_at},
                    {"privateByDefault", r.private_by_default}};
    // The key is left out when there is no conflict, so a reader tests for its presence and not
    // for null.
    if (r.conflict) out["conflict"] = chat::bring::to_json(*r.conflict);
    return out;
}

json::Value to_json(const std::vector<ReviewItem>& items) {
    json::Value out = json::Value::array();
    for (const auto& r : items) out.push_back(to_json(r));
    return out;
}

namespace {
// Wraps the text in % so it matches anywhere, and escapes the LIKE wildcards so they match
// themselves: "50%" becomes "%50\%%". The backslash is the ESCAPE character named in shared_where,
// and the two must agree.
std::string contains_pattern(std::string_view folded) {
    std::string pattern = "%";
    for (char c : folded) {
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}
}  // namespace

// A missing or blank query gives no value, which means no text filter; a "%%" pattern would match
// everything yet force the versions to be read. The text is folded because the stored side is
// folded before the comparison.
std::optional<std::string> like_pattern(const std::optional<std::string>& query) {
    if (!query) return std::nullopt;
    const std::string_view trimmed = utf8::trim(*query);
    if (trimmed.empty()) return std::nullopt;
    return contains_pattern(search_fold::fold_query(trimmed));
}

// Returns the patterns as JSON array text, the whole phrase first and then the stems of its words.
// A memory matches when any one pattern does, so the added words widen the result and do not
// narrow it.
std::optional<std::string> search_patterns(const std::optional<std::string>& query) {
    auto phrase = like_pattern(query);
    if (!phrase) return std::nullopt;
    json::Value list = json::Value::array();
    list.push_back(*phrase);
    // A question ("where does my sister live") is rarely in a memory as it is
    // typed: each of its words that carries meaning finds the memories too.
    const std::string folded = search_fold::fold_query(utf8::trim(*query));
    std::vector<std::string> words;
    std::string word;
    // The appended space closes the last word, which would otherwise be left in `word` and lost.
    for (char c : folded + ' ') {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up belong to multi-byte UTF-8 characters and stay in the word, so an
        // accented letter does not split it. The unsigned cast matters because isalnum is
        // undefined for negative values. "sister's tea-pot" gives "sister's", "tea" and "pot".
        if (byte >= 0x80 || std::isalnum(byte) || c == '\'') {
            word += c;
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // begins.
            word.clear();
        }
    }
    // With fewer than two words the phrase pattern is enough, and the list goes out with that one
    // entry.
    if (words.size() < 2) return json::dump(list);
    // Judged on the whole query, so all its words are checked for stop words under the same
    // setting.
    const bool non_english = document_search::is_non_english_query(folded);
    for (const auto& w : words) {
        // Length is counted in characters, so a single accented letter of two bytes is dropped
        // like a single ASCII one.
        if (utf8::char_count(w) < 2 || document_search::is_stop_word(w, non_english)) continue;
        const std::string stem = document_search::stem_term(w);
        // Two words with the same stem, or a stem equal to the phrase, add one pattern, which
        // saves repeated comparisons per memory.
        if (std::ranges::find(list, json::Value(contains_pattern(stem))) == list.end()) list.push_back(contains_pattern(stem));
    }
    return json::dump(list);
}

// A limit of 0 becomes 1 and 500 becomes 200, so a page can neither be empty by request nor grow
// without bound.
std::uint32_t page_size(std::uint32_t limit) { return std::clamp<std::uint32_t>(limit, 1, 200); }

// Uses the same conditions as documents(), but without its cap of 200, so the count can be higher
// than the length of that list.
Result<std::uint32_t> document_count(db::Connection& conn) {
    return count(conn, "SELECT count(*) FROM source_document d WHERE d.state = 'ingested' AND " +
                           not_chat_or_brought("d.origin"));
}

Result<Overview> overview(db::Connection& conn) {
    Overview o;
    // facet_rows filters nothing out; memories without words are counted here, whereas
    // filter_counts leaves them out.
    o.memories = TRY(count(conn, "SELECT count(*) FROM memory WHERE status = 'active' AND " + std::string(facet_rows)));
    o.documents = TRY(document_count(conn));
    o.commitments = TRY(count(conn, "SELECT count(*) FROM commitment WHERE status = 'open'"));
    // The conditions match those of review_list, so this is the number of proposals waiting there
    // before its limit applies.
    o.proposals = TRY(count(conn,
                            "SELECT count(*) FROM candidate c JOIN source_document d ON d.id = c.source_document_id "
                            "WHERE c.state = 'pending' AND c.proposed_content IS NOT NULL AND d.state = 'ingested'"));
    o.forgotten = TRY(count(conn, "SELECT count(*) FROM deletion_record"));
    return o;
}

// With kind = preference set and two memories, a preference and an assertion both from chat,
// `matching` is 1, the kinds show 1 preference and 1 assertion, and the sources show 1 chat. The
// kinds thus tell what switching to another kind would give.
Result<FilterCounts> filter_counts(db::Connection& conn, const MemoryFilter& filter) {
    // One pass over what the other filters keep: the match and each facet
    // (which drops only its own filter) are summed here. With no filter but
    // kind and source, each pair of the two (the stored names are checked
    // to be these) is counted on its own stretch of the facet index;
    // otherwise a row per memory. Neither sorts the rows.
    static const std::string pairs = [] {
        // Builds an inline table such as (VALUES ('chat'), ('note'), ('document'), (NULL)). The
        // NULL row is for memories without a source class, which still belong in `matching`.
        auto values = [](const auto& names, bool null) {
            std::string out;
            for (auto name : names) out += fmt::format("{}('{}')", out.empty() ? "" : ", ", name);
            return "(VALUES " + out + (null ? ", (NULL))" : ")");
        };
        // Three kinds times four sources give twelve rows, each with its own count. source_class
        // is compared with IS because = is not true for NULL against NULL.
        return "SELECT k.column1, s.column1, (SELECT count(*) FROM memory WHERE status = 'active' AND " +
               std::string(facet_rows) + " AND has_content = 1 AND kind = k.column1 AND source_class IS s.column1) FROM " +
               values(kind_names, false) + " k, " + values(source_names, true) + " s";
    }();
    // The constant 1 stands in for the count column, so the loop below can add up both statement
    // forms alike.
    static const std::string with_words = "SELECT m.kind, m.source_class, 1" + shared_where(true);
    static const std::string without_words = "SELECT m.kind, m.source_class, 1" + shared_where(false);
    const Bound all = bound_of(filter);
    Bound others = all;
    // Kind and source are left out of the statement and applied in the loop; filtered in SQL, the
    // rows the other facet values need would be gone.
    others.kind.reset();
    others.source.reset();
    // The pair counts know nothing of text, time, use or app, so one of those filters forces the
    // row-by-row form.
    const bool by_facets = !all.pattern && !all.since && !all.use && !all.brought;
    auto stmt = TRY(by_facets ? rows::bound(conn, pairs)
                              : prepared(conn, all.pattern ? with_words : without_words, others));
    auto slot = [](FacetCounts& f, std::size_t i) -> std::uint32_t& { return i == 0 ? f.a : i == 1 ? f.b : f.c; };
    // Returns names.size() for NULL or a name not in the table; the callers test for that and add
    // nothing to the facet.
    auto index_of = [](const auto& names, std::optional<std::string_view> value) {
        std::size_t i = 0;
        while (i < names.size() && (!value || names[i] != *value)) ++i;
        return i;
    };
    FilterCounts out;
    while (TRY(rows::step(stmt))) {
        const auto kind = stmt.is_null(0) ? std::nullopt : std::optional<std::string_view>(stmt.text_view(0));
        const auto source = stmt.is_null(1) ? std::nullopt : std::optional<std::string_view>(stmt.text_view(1));
        const auto n = count_of(stmt, 2);
        const bool kind_kept = !all.kind || kind == all.kind;
        const bool source_kept = !all.source || source == all.source;
        if (kind_kept && source_kept) out.matching += n;
        // Tests the source filter alone, and the source facet below tests the kind filter alone,
        // which is how each facet ignores its own filter.
        if (const auto k = index_of(kind_names, kind); source_kept && k < kind_names.size()) slot(out.kinds, k) += n;
        if (const auto s = index_of(source_names, source); kind_kept && s < source_names.size())
            slot(out.sources, s) += n;
    }
    return out;
}

// Returns one page, newest first. The cursor is the time and id of the last item seen: if c, b and
// a share a millisecond and the page ended at b, the next one starts at a. Without before_id,
// continuation is strictly by time.
Result<std::vector<MemoryListItem>> list_filtered(db::Connection& conn, const MemoryFilter& filter,
                                                  std::optional<std::int64_t> before,
                                                  const std::optional<std::string>& before_id, std::uint32_t limit) {
    // The cursor is bound, never written into the statement.
    static const std::string sql =
        "SELECT m.id, v.id, v.content, m.kind, m.created_at, m.use_in_answers" + shared_where(true) +
        " AND (?8 IS NULL OR m.created_at < strftime('%Y-%m-%dT%H:%M:%fZ', ?8 / 1000.0, 'unixepoch') OR (?9 IS NOT "
        "NULL AND m.created_at = strftime('%Y-%m-%dT%H:%M:%fZ', ?8 / 1000.0, 'unixepoch') AND m.id < ?9)) "
        "ORDER BY m.created_at DESC, m.id DESC LIMIT ?7";
    const Bound b = bound_of(filter);
    // The six shared parameters come first, so the limit, time and id land on ?7, ?8 and ?9.
    // before_id has no meaning without `before` and is then bound as empty.
    auto stmt = TRY(rows::bound(conn, sql, b.pattern, b.kind, b.source, b.since, b.use, b.brought,
                                static_cast<std::int64_t>(page_size(limit)), before,
                                before ? before_id : std::optional<std::string>{}));
    struct Row {
        std::string memory_id, version_id, content, kind, created_at;
        bool use = true;
    };
    // The rows are read out in full first, because the barrier below has to be entered with all
    // their ids at once.
    std::vector<Row> found;
    while (TRY(rows::step(stmt)))
        found.push_back({stmt.text(0), stmt.text(1), stmt.text(2), stmt.text(3), stmt.text(4), stmt.int64(5) != 0});

    std::vector<std::string> ids;
    for (const auto& r : found) ids.push_back(r.memory_id);
    // Kept until the function returns, so it also covers the provenance lookups. Memories it does
    // not hold are skipped after the LIMIT was applied, so a page may be shorter than asked for
    // without being the last.
    const auto guard = barrier::enter_available(ids);
    std::vector<MemoryListItem> out;
    for (auto& r : found) {
        if (!guard.holds(r.memory_id)) continue;
        auto kind = kind_from_text(r.kind);
        // An unknown kind fails the whole list with an error naming the memory; it is neither
        // dropped silently nor shown as some other kind.
        if (!kind)
            return std::unexpected(CoreError::storage(
                fmt::format("memory {} has an unrecognised stored kind \"{}\"", r.memory_id, r.kind)));
        auto provenance = TRY(provenance_of(conn, r.version_id));
        auto label = TRY(source_label(conn, provenance));
        out.push_back({std::move(r.memory_id), std::move(r.content), *kind, std::move(label),
                       chat::iso_to_millis(r.created_at), r.use});
    }
    return out;
}

// Lists the newest 200 documents. With ten candidates, of which five are accepted, one rejected,
// two pending with content and two quarantined, it reports 8 proposed, 5 kept, 1 dismissed, 2 left
// to review and 2 held back. The ORDER BY is repeated outside because a join does not promise to
// keep the order of its subquery; rowid settles equal times.
Result<std::vector<DocumentItem>> documents(db::Connection& conn) {
    // The page is cut first, so the candidates are counted for the
    // documents it keeps, not for every document in memory.
    static const std::string sql =
        "SELECT d.id, d.origin, d.ingested_at, EXISTS (SELECT 1 FROM interrupted_operation io WHERE "
        "io.operation_type = 'extraction_run' AND io.entity_id = d.id AND io.last_completed_step <> "
        "'candidates_pending'), (SELECT count(*) FROM candidate c WHERE c.source_document_id = d.id AND c.state <> "
        "'quarantined'), (SELECT count(*) FROM candidate c WHERE c.source_document_id = d.id AND c.state = "
        "'accepted'), (SELECT count(*) FROM candidate c WHERE c.source_document_id = d.id AND c.state = 'rejected'), "
        "(SELECT count(*) FROM candidate c WHERE c.source_document_id = d.id AND c.state = 'pending' AND "
        "c.proposed_content IS NOT NULL), (SELECT count(*) FROM candidate c WHERE c.source_document_id = d.id AND "
        "c.state = 'quarantined') FROM (SELECT rowid AS kept FROM source_document WHERE state = 'ingested' AND " +
        not_chat_or_brought("origin") +
        " ORDER BY ingested_at DESC, rowid DESC LIMIT ?1) page JOIN source_document d ON d.rowid = page.kept ORDER "
        "BY d.ingested_at DESC, d.rowid DESC";
    return rows::read_all(
        conn, sql,
        [](const db::Statement& s) -> Result<DocumentItem> {
            // Filled by position, so the column order of the SELECT and the field order of
            // DocumentItem have to change together.
            return DocumentItem{s.text(0),       s.text(1),       chat::iso_to_millis(s.text(2)), s.int64(3) != 0,
                                count_of(s, 4), count_of(s, 5), count_of(s, 6),                count_of(s, 7),
                                count_of(s, 8)};
        },
        std::int64_t{200});
}

// Lists up to 200 pending proposals, from the oldest document on and in insertion order within it,
// then marks those that conflict with a known memory.
Result<std::vector<ReviewItem>> review_list(db::Connection& conn) {
    auto items = TRY(rows::read_all(
        conn,
        "SELECT c.id, c.proposed_content, d.origin, d.ingested_at, c.released_from_candidate_id IS NOT NULL FROM "
        "candidate c JOIN source_document d ON d.id = c.source_document_id WHERE c.state = 'pending' AND "
        "c.proposed_content IS NOT NULL AND d.state = 'ingested' ORDER BY d.ingested_at, d.rowid, c.rowid LIMIT ?1",
        [](const db::Statement& s) -> Result<ReviewItem> {
            // The fifth column is true for a candidate released from another one and sets
            // private_by_default. The conflict stays empty until the matching below.
            return ReviewItem{s.text(0), s.text(1), review_label(s.text(2)), chat::iso_to_millis(s.text(3)),
                              s.int64(4) != 0, std::nullopt};
        },
        std::int64_t{200}));
    // Saves reading the known memories when there is nothing to compare.
    if (items.empty()) return items;
    std::vector<std::string> proposals;
    for (const auto& item : items) proposals.push_back(item.content);
    // Read once for all proposals, so the loop compares against the result instead of starting a
    // read per item.
    const auto known = TRY(chat::bring::KnownMemories::read(conn, proposals));
    for (auto& item : items) {
        auto match = known.match(item.content);
        // Matches with another relation are dropped here, so an item without a conflict may still
        // resemble a known memory.
        if (match && match->relation == chat::bring::Relation::conflict) item.conflict = std::move(match);
    }
    return items;
}

}  // namespace tolvar::memory::home
