// The knowledge search model: which model new passages are embedded with
// (table knowledge_embed_choice, no row meaning "fast"), the one embedding
// entry point that falls back to the built-in model, the re-embedding of
// every passage after a change of choice, and the contextual job that gives
// passages their file-name prefix for word matching.
//
// One rule: no engine call runs with the store connection held. Functions
// that both embed and write take the shared ChatDb and lock it per step.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "db/sqlite.h"
#include "engine/embedding.h"
#include "memory/embedding_refusals.h"

namespace tolvar::knowledge {

inline constexpr std::string_view kLargerModelId = "nomic-embed-text-v1.5";
inline constexpr std::string_view kUnknownModelText = "that search model is not available";

struct Embedded {
    std::string model_id;  // the model that really made the vector
    db::Blob vector;
    // The larger model refused the text for its own bytes, now or before
    // (its digest among `refused`): the passage keeps the refusal.
    bool refused = false;
};

// The larger engine when it is the chosen model and serves it, else the
// built-in model; nothing when neither gives a vector. A text whose digest
// is among `refused` is never sent to the larger engine again.
std::optional<Embedded> embed_with(std::string_view text, std::string_view model_id, engine::Embed* engine,
                                   const memory::embedding_refusals::KnowledgeRefusals& refused = {});
// The texts every engine refused, for embed_with and keep_refusal.
Result<memory::embedding_refusals::KnowledgeRefusals> refused_texts(db::Connection& conn);
// Keeps the passage's refusal when its embedding was one, and every other
// engine's refusal of its text among `refused`.
Result<> keep_refusal(db::Connection& conn, std::string_view passage_id, std::string_view text,
                      const Embedded& embedded, const memory::embedding_refusals::KnowledgeRefusals& refused = {});

Result<std::string> active_model_id(db::Connection& conn);

// Stores the choice, then re-embeds every passage in batches: the texts are
// read under the lock, embedded without it, and each batch written in one
// transaction. A passage whose embedding gives nothing keeps its vector.
Result<> set_embedding_model(db::ChatDb& db, std::string_view model_id, engine::Embed* engine);

Result<bool> context_pending(db::Connection& conn);
// The number of passages that got their prefix.
Result<std::uint32_t> run_contextual_job(db::Connection& conn);

}  // namespace tolvar::knowledge
