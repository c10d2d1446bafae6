/*
 * Turns a document's text into passage rows, keeps one meaning vector per passage, and reads and
 * writes the JSON of a citation. Indexing splits the text, names each passage by a hash and brings
 * the stored rows in line with that set. The vector side then works in rounds: list passages
 * without a vector of the model, store what the engine made, compare the counts. Passages are
 * matched by id and vectors by the passage number n, so a vector row has to go while its passage
 * row can still be looked up.
 */
#include "memory/document_search.h"

#include <set>

#include "db/sql_ids.h"
#include "memory/chunking.h"
#include "memory/records.h"
#include "memory/rules.h"
#include "memory/vectors.h"
#include "records/checks.h"
#include "sync/peers.h"
#include "utf8.h"

namespace tolvar::memory::document_search {

json::Value to_json(const DocumentSource& s) {
    json::Value out = json::Value::object();
    out["passageId"] = s.passage_id;
    out["documentId"] = s.document_id;
    out["fileName"] = s.file_name;
    out["quote"] = s.quote;
    out["charStart"] = s.char_start;
    out["charEnd"] = s.char_end;
    if (s.forgotten) out["forgotten"] = true;
    return out;
}

// Each name is paired with a pointer to its member, so a new text or number field needs one more
// pair here and a line in to_json. The first missing or mistyped field ends the read with its
// error.
json::Parsed<DocumentSource> read_document_source(const json::Value& value) {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct DocumentSource"));
    DocumentSource s;
    for (auto [name, field] : {std::pair{"passageId", &s.passage_id}, {"documentId", &s.document_id},
                               {"fileName", &s.file_name}, {"quote", &s.quote}}) {
        auto text = json::required_string(value, name);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    for (auto [name, field] : {std::pair{"charStart", &s.char_start}, {"charEnd", &s.char_end}}) {
        auto n = json::required_u64(value, name);
        if (!n) return std::unexpected(n.error());
        *field = *n;
    }
    // An absent flag reads as false, which matches to_json leaving it out.
    auto forgotten = json::optional_bool(value, "forgotten");
    if (!forgotten) return std::unexpected(forgotten.error());
    s.forgotten = forgotten->value_or(false);
    return s;
}

// Vectors go first because they are found through the passage rows; the other way round the
// subquery would find nothing and they would stay behind.
Result<> delete_document_passages(db::Connection& conn, std::string_view document_id) {
    // The keyword index follows the passage rows by their triggers.
    TRY(conn.execute("DELETE FROM document_passage_vector WHERE passage_n IN (SELECT n FROM document_passage WHERE "
                     "source_document_id = ?1)",
                     document_id));
    TRY(conn.execute("DELETE FROM document_passage WHERE source_document_id = ?1", document_id));
    return {};
}

namespace {

// A passage is named by what it is (its document, place and words) and
// dated by its document, so every device that builds a document's passages
// from the same text (a restore from its file, a read again) makes the same
// rows a paired device already holds, never a second set beside them.
std::string passage_id(std::string_view document_id, std::uint64_t ordinal, std::size_t start, std::size_t end,
                       std::string_view text) {
    // The separator byte keeps neighbouring numbers apart: without it ordinal 1 with start 23 and
    // ordinal 12 with start 3 would run together as the same digits.
    std::string named(document_id);
    for (auto n : {ordinal, std::uint64_t(start), std::uint64_t(end)}) named += '\x1f' + std::to_string(n);
    named += '\x1f';
    named += text;
    const std::string h = sha256_hex(named);
    // Shapes the first 32 hex digits like a version 4 UUID: digit 12 gives way to "4" and digit 16
    // to one of 8, 9, a, b. A digit 16 of "e" is 14, 14 % 4 is 2, so the variant is "a".
    const char variant = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) % 4];
    return h.substr(0, 8) + '-' + h.substr(8, 4) + "-4" + h.substr(13, 3) + '-' + variant + h.substr(17, 3) + '-' +
           h.substr(20, 12);
}

}  // namespace

// Every passage is checked before a row is touched, so a refused text leaves the stored passages
// alone. Place is part of the id: a passage that moves from bytes 1200-2400 to 1210-2410 gets a
// new id, and its old row and vector are deleted.
Result<std::uint64_t> index_document_passages(db::Connection& conn, std::string_view document_id,
                                              std::string_view text) {
    struct Passage {
        std::string id;
        std::string_view text;
        std::size_t start, end;
    };
    std::vector<Passage> passages;
    for (auto [start, end] : chunking::split_ranges(text, 1200)) {
        std::string_view slice = text.substr(start, end - start);
        if (utf8::trim(slice).empty()) continue;
        if (auto why = records::refusal(document_passage_rules, {{"text", slice}}, sync::wall_now_ms()))
            return std::unexpected(CoreError(errors::DocumentReadFailed{std::move(*why)}));
        // The ordinal is the count of passages kept so far, so blank ranges use up no number. It
        // must equal the index the insert loop binds below.
        passages.push_back({passage_id(document_id, passages.size(), start, end, slice), slice, start, end});
    }
    // Only passages the text no longer has go; the rest stay as they are.
    std::set<std::string, std::less<>> kept;
    for (const auto& p : passages) kept.insert(p.id);
    std::vector<std::string> stale;
    // Stale ids are gathered first and deleted after the query has ended, so the table does not
    // change under the running read.
    TRY(conn.for_each("SELECT id FROM document_passage WHERE source_document_id = ?1",
                      [&](const db::Statement& s) {
                          if (!kept.contains(s.text(0))) stale.push_back(s.text(0));
                      },
                      document_id));
    for (const auto& id : stale) {
        TRY(conn.execute("DELETE FROM document_passage_vector WHERE passage_n IN (SELECT n FROM document_passage WHERE "
                         "id = ?1)",
                         id));
        TRY(conn.execute("DELETE FROM document_passage WHERE id = ?1", id));
    }
    // A passage already held keeps its row, and with it the number its vector hangs on. The
    // current time is used when the document's row gives no ingest time.
    static const std::string insert =
        "INSERT INTO document_passage (id, source_document_id, ordinal, text, created_at, char_start, char_end) "
        "VALUES (?1, ?2, ?3, ?4, coalesce((SELECT ingested_at FROM source_document WHERE id = ?2), " +
        std::string(db::now_sql) + "), ?5, ?6) ON CONFLICT (id) DO NOTHING";
    // A long document has thousands of passages: the statement is prepared once.
    auto insert_passage = TRY(conn.prepare(insert));
    for (std::size_t ordinal = 0; ordinal < passages.size(); ++ordinal) {
        const auto& p = passages[ordinal];
        // SQLite takes new bindings only on a statement that has been reset.
        insert_passage.reset();
        TRY(insert_passage.bind_all(p.id, document_id, ordinal, p.text, p.start, p.end));
        TRY(insert_passage.step());
    }
    insert_passage.reset();
    return passages.size();
}

// A vector of another model does not count, so a change of model lists every passage of the
// ingested documents again. Refused passages are listed too, since embedding_refusal is not
// consulted.
Result<std::vector<std::pair<std::int64_t, std::string>>> pending_passage_vectors(db::Connection& conn,
                                                                                  std::string_view model_id,
                                                                                  std::size_t limit) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    TRY(conn.for_each("SELECT p.n, p.text FROM document_passage p JOIN source_document d ON d.id = p.source_document_id "
                      "WHERE d.state = 'ingested' AND NOT EXISTS (SELECT 1 FROM document_passage_vector v WHERE "
                      "v.passage_n = p.n AND v.model_id = ?1) ORDER BY p.n ASC LIMIT ?2",
                      [&](db::Statement& s) { out.emplace_back(s.int64(0), s.text(1)); }, model_id,
                      static_cast<std::int64_t>(limit)));
    return out;
}

Result<> store_passage_vector(db::Connection& conn, std::int64_t passage_n, std::string_view model_id,
                              std::span<const float> vector) {
    const auto blob = vectors::encode(vectors::normalised(vector));
    // The conflict is on the passage alone, not on passage and model: storing a vector of a second
    // model overwrites the first model's.
    TRY(conn.execute("INSERT INTO document_passage_vector (passage_n, model_id, vector, embedded_at) VALUES (?1, ?2, ?3, "
                     "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) ON CONFLICT(passage_n) DO UPDATE SET model_id = "
                     "excluded.model_id, vector = excluded.vector, embedded_at = excluded.embedded_at",
                     passage_n, model_id, std::span<const std::uint8_t>(blob)));
    return {};
}

// Both counts look at ingested documents alone, so they can be compared: ten passages with seven
// vectors of this model and three of another give stored 7 and live 10.
Result<PassageVectorCounts> passage_vector_counts(db::Connection& conn, std::string_view model_id) {
    auto stored = TRY(conn.query_value<std::int64_t>(
        "SELECT count(*) FROM document_passage_vector v JOIN document_passage p ON p.n = v.passage_n JOIN "
        "source_document d ON d.id = p.source_document_id WHERE v.model_id = ?1 AND d.state = 'ingested'",
        model_id));
    auto live = TRY(conn.query_value<std::int64_t>(
        "SELECT count(*) FROM document_passage p JOIN source_document d ON d.id = p.source_document_id WHERE d.state = "
        "'ingested'"));
    return PassageVectorCounts{static_cast<std::uint32_t>(stored.value_or(0)),
                               static_cast<std::uint32_t>(live.value_or(0))};
}

}  // namespace tolvar::memory::document_search
