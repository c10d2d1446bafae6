#include "memory/embedding_refusals.h"

#include "memory/document_search.h"
#include "memory/records.h"
#include "memory/vectors.h"

namespace tolvar::memory::embedding_refusals {

Result<Held> held(db::Connection& conn, std::string_view model_id) {
    Held out;
    TRY(conn.for_each("SELECT version_id, sha256 FROM embedding_refusal WHERE model_id = ?1 AND version_id IS NOT NULL",
                      [&](db::Statement& s) { out.memories.emplace(s.text(0), s.text(1)); }, model_id));
    TRY(conn.for_each("SELECT passage_n, sha256 FROM embedding_refusal WHERE model_id = ?1 AND passage_n IS NOT NULL",
                      [&](db::Statement& s) { out.passages.emplace(s.int64(0), s.text(1)); }, model_id));
    return out;
}

Result<> keep_memory(db::Connection& conn, std::string_view version_id, std::string_view model_id,
                     std::string_view sha256) {
    TRY(conn.execute("INSERT INTO embedding_refusal (version_id, model_id, sha256) VALUES (?1, ?2, ?3) ON "
                     "CONFLICT (version_id, model_id) WHERE version_id IS NOT NULL DO UPDATE SET sha256 = "
                     "excluded.sha256",
                     version_id, model_id, sha256));
    return {};
}

Result<> keep_passage(db::Connection& conn, std::int64_t passage_n, std::string_view model_id, std::string_view sha256) {
    TRY(conn.execute("INSERT INTO embedding_refusal (passage_n, model_id, sha256) VALUES (?1, ?2, ?3) ON "
                     "CONFLICT (passage_n, model_id) WHERE passage_n IS NOT NULL DO UPDATE SET sha256 = "
                     "excluded.sha256",
                     passage_n, model_id, sha256));
    return {};
}

Result<std::set<std::string, std::less<>>> knowledge_digests(db::Connection& conn, std::string_view model_id) {
    std::set<std::string, std::less<>> out;
    TRY(conn.for_each("SELECT sha256 FROM embedding_refusal WHERE model_id = ?1 AND knowledge_passage_id IS NOT NULL",
                      [&](db::Statement& s) { out.insert(s.text(0)); }, model_id));
    return out;
}

Result<> keep_knowledge(db::Connection& conn, std::string_view passage_id, std::string_view model_id,
                        std::string_view sha256) {
    TRY(conn.execute("INSERT INTO embedding_refusal (knowledge_passage_id, model_id, sha256) VALUES (?1, ?2, ?3) ON "
                     "CONFLICT (knowledge_passage_id, model_id) WHERE knowledge_passage_id IS NOT NULL DO UPDATE SET "
                     "sha256 = excluded.sha256",
                     passage_id, model_id, sha256));
    return {};
}

Result<> drop_memories(db::Connection& conn, std::string_view model_id, const std::vector<std::string>& version_ids) {
    for (const auto& id : version_ids)
        TRY(conn.execute("DELETE FROM embedding_refusal WHERE version_id = ?1 AND model_id = ?2", id, model_id));
    return {};
}

Result<> drop_passages(db::Connection& conn, std::string_view model_id, const std::vector<std::int64_t>& passages) {
    for (const auto n : passages)
        TRY(conn.execute("DELETE FROM embedding_refusal WHERE passage_n = ?1 AND model_id = ?2", n, model_id));
    return {};
}

Result<> drop_model(db::Connection& conn, std::string_view model_id) {
    TRY(conn.execute("DELETE FROM embedding_refusal WHERE model_id = ?1", model_id));
    return {};
}

Result<std::uint32_t> count(db::Connection& conn, std::string_view model_id) {
    // A wording superseded or a passage forgotten since keeps its row (the
    // item still stands in its history) but is no longer waiting.
    const auto refused = TRY(held(conn, model_id));
    std::uint32_t waiting = 0;
    for (const auto& [version, digest] : refused.memories)
        if (auto text = TRY(vectors::live_wording(conn, version)); text && sha256_hex(*text) == digest) ++waiting;
    for (const auto& [passage, digest] : refused.passages)
        if (auto text = TRY(document_search::live_passage_text(conn, passage)); text && sha256_hex(*text) == digest)
            ++waiting;
    return waiting;
}

}  // namespace tolvar::memory::embedding_refusals
