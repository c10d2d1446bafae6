/*
 * Decides which embedding model gives a knowledge passage its vector, and moves stored passages to
 * another model when the choice changes. Indexing and re-embedding both go through embed_with,
 * which tries the larger model when asked for and available, then falls back to the fast one. The
 * result carries the id of the model that made it, so rows of both models can sit side by side in
 * knowledge_passage. Content refusals are read before embedding and written back with the passage,
 * which spares the engine a text it has already turned down. A separate job fills in
 * context_prefix for passages that lack one.
 */
#include "knowledge/model_choice.h"

#include <fmt/format.h>

#include "db/tx.h"
#include "knowledge/static_model.h"
#include "memory/embedding_refusals.h"
#include "memory/records.h"
#include "memory/vectors.h"

namespace tolvar::knowledge {

namespace {

// Passages re-embedded between two takes of the lock.
constexpr std::size_t reembed_batch = 32;

// The last component of a "/"-separated path, or the whole path when that
// is empty or a dot name.
std::string_view file_name_of(std::string_view rel_path) {
    // "notes/plan.md" gives "plan.md"; "notes/" has an empty last part and comes back whole.
    const auto slash = rel_path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return rel_path;
    return last;
}

}  // namespace

// Nullopt means neither model gave a vector and nothing was refused: index_file then stores a zero
// vector, while set_embedding_model leaves the passage's row as it is.
std::optional<Embedded> embed_with(std::string_view text, std::string_view model_id, engine::Embed* engine,
                                   const memory::embedding_refusals::KnowledgeRefusals& refused) {
    bool refused_now = false;
    // The engine must hold the larger model itself; with no engine, or one loaded with another
    // model, the text goes straight to the fast one.
    if (model_id == kLargerModelId && engine && engine->model_id() == kLargerModelId) {
        const auto* by = memory::embedding_refusals::refused_by(refused, text);
        refused_now = by && by->contains(kLargerModelId);
        if (!refused_now) {
            auto vector = engine->document_vector(text);
            if (vector && !vector->empty())
                return Embedded{std::string(kLargerModelId), memory::vectors::encode(*vector)};
            // Only a refusal of the content counts. Any other failure, or an empty vector, also
            // falls back to the fast model but leaves no refusal, so a later run tries the engine
            // again.
            refused_now = !vector && engine::refused_for_content(vector.error());
        }
    }
    if (auto fast = fast_embed(text)) return Embedded{std::string(kFastModelId), std::move(*fast), refused_now};
    // A refusal is kept even for a text with no words: with the empty
    // vector a passage without one has.
    if (refused_now) return Embedded{std::string(kFastModelId), db::Blob(memory::vectors::vector_bytes, 0), true};
    return std::nullopt;
}

Result<memory::embedding_refusals::KnowledgeRefusals> refused_texts(db::Connection& conn) {
    return memory::embedding_refusals::knowledge_refusals(conn);
}

Result<> keep_refusal(db::Connection& conn, std::string_view passage_id, std::string_view text,
                      const Embedded& embedded, const memory::embedding_refusals::KnowledgeRefusals& refused) {
    if (embedded.refused) TRY(memory::embedding_refusals::keep_knowledge(conn, passage_id, kLargerModelId, text));
    // Refusals by other models, known for the same text, are copied to this passage; the larger
    // model's own is left to the flag above.
    if (const auto* by = memory::embedding_refusals::refused_by(refused, text))
        for (const auto& model : *by)
            if (model != kLargerModelId) TRY(memory::embedding_refusals::keep_knowledge(conn, passage_id, model, text));
    return {};
}

Result<std::string> active_model_id(db::Connection& conn) {
    // The choice is a single row with id 1; until one is written, the fast model is active.
    auto id = TRY(conn.query_value<std::string>("SELECT model_id FROM knowledge_embed_choice WHERE id = 1"));
    return id.value_or(std::string(kFastModelId));
}

Result<> set_embedding_model(db::ChatDb& db, std::string_view model_id, engine::Embed* engine) {
    if (model_id != kFastModelId && model_id != kLargerModelId) return std::unexpected(CoreError::storage(std::string(kUnknownModelText)));
    std::vector<std::pair<std::string, std::string>> passages;
    memory::embedding_refusals::KnowledgeRefusals refused;
    // The choice, the passages and the refusals are taken under one hold of the connection, so a
    // walk that starts afterwards already reads the new model.
    TRY(db.with_conn([&](db::Connection& conn) -> Result<> {
        TRY(conn.execute("INSERT INTO knowledge_embed_choice (id, model_id) VALUES (1, ?1) ON CONFLICT(id) DO UPDATE "
                         "SET model_id = excluded.model_id",
                         model_id));
        TRY(conn.for_each("SELECT id, text FROM knowledge_passage ORDER BY rowid",
                          [&](const db::Statement& s) { passages.emplace_back(s.text(0), s.text(1)); }));
        refused = TRY(refused_texts(conn));
        return {};
    }));
    // With 70 passages the batches are 0-31, 32-63 and 64-69, each committed by itself: an error
    // later on leaves the earlier ones converted and the choice already changed.
    for (std::size_t at = 0; at < passages.size(); at += reembed_batch) {
        const std::size_t end = std::min(passages.size(), at + reembed_batch);
        std::vector<std::pair<std::size_t, Embedded>> made;
        for (std::size_t i = at; i < end; ++i)
            if (auto vector = embed_with(passages[i].second, model_id, engine, refused))
                made.emplace_back(i, std::move(*vector));
        if (made.empty()) continue;
        TRY(db.with_conn_mut([&](db::Connection& conn) -> Result<> {
            auto tx = TRY(db::Tx::immediate(conn));
            for (const auto& [i, vector] : made) {
                TRY(conn.execute("UPDATE knowledge_passage SET model_id = ?1, vector = ?2 WHERE id = ?3", vector.model_id,
                                 vector.vector, passages[i].first));
                TRY(keep_refusal(conn, passages[i].first, passages[i].second, vector));
            }
            return tx.commit();
        }));
    }
    return {};
}

Result<bool> context_pending(db::Connection& conn) {
    auto pending =
        TRY(conn.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM knowledge_passage WHERE context_prefix IS NULL)"));
    return pending.value_or(0) != 0;
}

Result<std::uint32_t> run_contextual_job(db::Connection& conn) {
    struct Pending {
        std::string id, text, rel_path;
    };
    // Rows are gathered before the updates, so the query is not still reading the table and column
    // being changed.
    std::vector<Pending> rows;
    TRY(conn.for_each("SELECT p.id, p.text, f.rel_path FROM knowledge_passage p JOIN knowledge_file f ON f.id = "
                      "p.file_id WHERE p.context_prefix IS NULL",
                      [&](const db::Statement& s) { rows.push_back({s.text(0), s.text(1), s.text(2)}); }));
    // A passage of "notes/plan.md" gets "plan.md", a blank line, then its text. Being no longer
    // NULL, it is passed over by the next run.
    for (const auto& row : rows)
        TRY(conn.execute("UPDATE knowledge_passage SET context_prefix = ?1 WHERE id = ?2",
                         fmt::format("{}\n\n{}", file_name_of(row.rel_path), row.text), row.id));
    return static_cast<std::uint32_t>(rows.size());
}

}  // namespace tolvar::knowledge
