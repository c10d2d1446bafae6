/*
 * Remembers which texts an embedding model refused, for memory wordings, document passages and
 * knowledge passages, each kind under its own id column of one table. A row holds two digests:
 * sha256 of the text refused and text_sha256 of the item's text as it stands. Equal digests mean
 * the refusal still applies, different ones that the text has changed, and NULL that the present
 * text has not been hashed yet. The keep functions write rows, the drop functions remove them, and
 * the rest read them; a change to memory refusals also rebuilds the profile.
 */
#include "memory/embedding_refusals.h"

#include <fmt/format.h>

#include "memory/document_search.h"
#include "memory/profile.h"
#include "memory/records.h"
#include "memory/vectors.h"

namespace tolvar::memory::embedding_refusals {

namespace {

// The digest of the item's text as it stands, set only when that text is
// still the one refused: a text changed between its read and the refusal
// leaves it empty, for the next count to fill.
constexpr std::string_view memory_text_now =
    "(SELECT CASE WHEN content = ?4 THEN ?3 END FROM memory_version WHERE id = ?1)";
// The numbers are those of the insert this is spliced into: ?1 the item, ?3 the digest, ?4 the
// text. A CASE without ELSE gives NULL, and so does an item that no longer exists.
constexpr std::string_view passage_text_now =
    "(SELECT CASE WHEN text = ?4 THEN ?3 END FROM document_passage WHERE n = ?1)";
constexpr std::string_view knowledge_text_now =
    "(SELECT CASE WHEN text = ?4 THEN ?3 END FROM knowledge_passage WHERE id = ?1)";

// Fills the text digest of every refusal without one whose item is live:
// once after an upgrade, and once after each change of a text in place.
Result<> fill_text_digests(db::Connection& conn, std::string_view model_id) {
    // Rows are collected before any is updated, because the update changes the very column the
    // queries filter on. Knowledge refusals are not filled here; they are looked up by the refused
    // digest alone.
    std::vector<std::pair<std::int64_t, std::string>> rows;
    TRY(conn.for_each(fmt::format("SELECT r.rowid, mv.content FROM embedding_refusal r JOIN memory_version mv ON mv.id = "
                                  "r.version_id JOIN memory m ON m.id = mv.memory_id WHERE r.model_id = ?1 AND "
                                  "r.text_sha256 IS NULL AND {}",
                                  vectors::live_version),
                      [&](db::Statement& s) { rows.emplace_back(s.int64(0), s.text(1)); }, model_id));
    TRY(conn.for_each(fmt::format("SELECT r.rowid, p.text FROM embedding_refusal r JOIN document_passage p ON p.n = "
                                  "r.passage_n JOIN source_document d ON d.id = p.source_document_id WHERE r.model_id = "
                                  "?1 AND r.text_sha256 IS NULL AND {}",
                                  document_search::live_passage),
                      [&](db::Statement& s) { rows.emplace_back(s.int64(0), s.text(1)); }, model_id));
    for (const auto& [rowid, text] : rows)
        TRY(conn.execute("UPDATE embedding_refusal SET text_sha256 = ?2 WHERE rowid = ?1", rowid, sha256_hex(text)));
    return {};
}

}  // namespace

// The join goes into the statement as SQL text and must tie r to the outer query's item, as in
// "r.version_id = mv.id". Unless it also names a model, a refusal by any model counts. A digest
// not yet filled is taken as still refused.
std::string refused_item(std::string_view join) {
    return fmt::format("EXISTS (SELECT 1 FROM embedding_refusal r WHERE {} AND (r.text_sha256 IS NULL OR "
                       "r.text_sha256 = r.sha256))",
                       join);
}

// The maps hold every memory and passage refusal of the model with its refused digest, the
// standing sets just those whose present text is the refused one. IS answers 0 for a NULL digest
// where = would answer NULL, so a row not yet filled is in the map but not in the set, unlike in
// refused_item.
Result<Held> held(db::Connection& conn, std::string_view model_id) {
    Held out;
    TRY(conn.for_each("SELECT version_id, sha256, text_sha256 IS sha256 FROM embedding_refusal WHERE model_id = ?1 AND "
                      "version_id IS NOT NULL",
                      [&](db::Statement& s) {
                          out.memories.emplace(s.text(0), s.text(1));
                          if (s.int64(2) != 0) out.standing_memories.insert(s.text(0));
                      },
                      model_id));
    TRY(conn.for_each("SELECT passage_n, sha256, text_sha256 IS sha256 FROM embedding_refusal WHERE model_id = ?1 AND "
                      "passage_n IS NOT NULL",
                      [&](db::Statement& s) {
                          out.passages.emplace(s.int64(0), s.text(1));
                          if (s.int64(2) != 0) out.standing_passages.insert(s.int64(0));
                      },
                      model_id));
    return out;
}

// A second refusal of the same wording by the same model replaces both digests. If "A" was sent
// but the row reads "B" by now, sha256 is that of "A" and text_sha256 is NULL; the next count
// fills in the digest of "B", the two differ, and the refusal is not counted.
Result<> keep_memory(db::Connection& conn, std::string_view version_id, std::string_view model_id,
                     std::string_view text) {
    // The uniqueness holds for rows with a version_id, so the conflict clause has to repeat that
    // condition for SQLite to match it to the partial index.
    TRY(conn.execute(fmt::format("INSERT INTO embedding_refusal (version_id, model_id, sha256, text_sha256) VALUES (?1, "
                                 "?2, ?3, {}) ON CONFLICT (version_id, model_id) WHERE version_id IS NOT NULL DO UPDATE "
                                 "SET sha256 = excluded.sha256, text_sha256 = excluded.text_sha256",
                                 memory_text_now),
                     version_id, model_id, sha256_hex(text), text));
    // The profile is read whole into every chat: it is built again without
    // the refused wording, not left to carry it until the next change.
    return profile::rebuild(conn);
}

// Works like keep_memory but rebuilds no profile, since document passages are not what the profile
// is built again for.
Result<> keep_passage(db::Connection& conn, std::int64_t passage_n, std::string_view model_id, std::string_view text) {
    TRY(conn.execute(fmt::format("INSERT INTO embedding_refusal (passage_n, model_id, sha256, text_sha256) VALUES (?1, "
                                 "?2, ?3, {}) ON CONFLICT (passage_n, model_id) WHERE passage_n IS NOT NULL DO UPDATE "
                                 "SET sha256 = excluded.sha256, text_sha256 = excluded.text_sha256",
                                 passage_text_now),
                     passage_n, model_id, sha256_hex(text), text));
    return {};
}

// Keyed by the digest of the refused text, not by passage, so the same words in another file are
// recognised too. The value is the set of models that refused them.
Result<KnowledgeRefusals> knowledge_refusals(db::Connection& conn) {
    KnowledgeRefusals out;
    TRY(conn.for_each("SELECT sha256, model_id FROM embedding_refusal WHERE knowledge_passage_id IS NOT NULL",
                      [&](db::Statement& s) { out[s.text(0)].insert(s.text(1)); }));
    return out;
}

// Returns null when no model refused the text. The pointer leads into the caller's map and holds
// while that map lives and the entry stays. The early return saves hashing each text when there
// are no refusals.
const std::set<std::string, std::less<>>* refused_by(const KnowledgeRefusals& refusals, std::string_view text) {
    if (refusals.empty()) return nullptr;
    const auto found = refusals.find(sha256_hex(text));
    return found == refusals.end() ? nullptr : &found->second;
}

// The present text's digest is set as for the other kinds, but knowledge_refusals reads sha256
// alone, so a later change of the passage does not remove the old text from that map.
Result<> keep_knowledge(db::Connection& conn, std::string_view passage_id, std::string_view model_id,
                        std::string_view text) {
    TRY(conn.execute(fmt::format("INSERT INTO embedding_refusal (knowledge_passage_id, model_id, sha256, text_sha256) "
                                 "VALUES (?1, ?2, ?3, {}) ON CONFLICT (knowledge_passage_id, model_id) WHERE "
                                 "knowledge_passage_id IS NOT NULL DO UPDATE SET sha256 = excluded.sha256, text_sha256 "
                                 "= excluded.text_sha256",
                                 knowledge_text_now),
                     passage_id, model_id, sha256_hex(text), text));
    return {};
}

// Another model's refusal of the same wording stays. The profile is rebuilt once after all
// deletions, and not at all for an empty list.
Result<> drop_memories(db::Connection& conn, std::string_view model_id, const std::vector<std::string>& version_ids) {
    for (const auto& id : version_ids)
        TRY(conn.execute("DELETE FROM embedding_refusal WHERE version_id = ?1 AND model_id = ?2", id, model_id));
    // A wording no longer refused may stand in the profile again.
    if (!version_ids.empty()) TRY(profile::rebuild(conn));
    return {};
}

Result<> drop_passages(db::Connection& conn, std::string_view model_id, const std::vector<std::int64_t>& passages) {
    for (const auto n : passages)
        TRY(conn.execute("DELETE FROM embedding_refusal WHERE passage_n = ?1 AND model_id = ?2", n, model_id));
    return {};
}

Result<> drop_model(db::Connection& conn, std::string_view model_id) {
    // Counted before the delete, since afterwards there is nothing left to tell whether the
    // profile was affected. A model that refused passages alone causes no rebuild.
    const auto memories = TRY(conn.query_value<std::int64_t>(
        "SELECT count(*) FROM embedding_refusal WHERE model_id = ?1 AND version_id IS NOT NULL", model_id));
    TRY(conn.execute("DELETE FROM embedding_refusal WHERE model_id = ?1", model_id));
    if (memories.value_or(0) > 0) TRY(profile::rebuild(conn));
    return {};
}

// Filling comes first because a NULL digest never compares equal, so unfilled rows would be
// missed. It also means that this count writes to the database. Knowledge refusals are not part of
// the total.
Result<std::uint32_t> count(db::Connection& conn, std::string_view model_id) {
    TRY(fill_text_digests(conn, model_id));
    // A wording superseded or a passage forgotten since keeps its row (the
    // item still stands in its history) but is no longer waiting.
    auto memories = TRY(conn.query_value<std::int64_t>(
        fmt::format("SELECT count(*) FROM embedding_refusal r JOIN memory_version mv ON mv.id = r.version_id JOIN "
                    "memory m ON m.id = mv.memory_id WHERE r.model_id = ?1 AND r.text_sha256 = r.sha256 AND {}",
                    vectors::live_version),
        model_id));
    auto passages = TRY(conn.query_value<std::int64_t>(
        fmt::format("SELECT count(*) FROM embedding_refusal r JOIN document_passage p ON p.n = r.passage_n JOIN "
                    "source_document d ON d.id = p.source_document_id WHERE r.model_id = ?1 AND r.text_sha256 = "
                    "r.sha256 AND {}",
                    document_search::live_passage),
        model_id));
    return static_cast<std::uint32_t>(memories.value_or(0) + passages.value_or(0));
}

}  // namespace tolvar::memory::embedding_refusals
