// memory::embedding_refusals: the memory versions, document passages and
// knowledge passages the embedding engine refused for their own text, and
// the knowledge passages the passage order engine refused (table
// embedding_refusal), by the model that refused them and the digest of the
// text it was sent.
//
// One rule: a row stands only for the text it names; its item's removal,
// its model's removal or a changed text ends it, and nothing else does.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::memory::embedding_refusals {

// One model's refusals, each item with the digest of the text refused, and
// the items whose text is known to be that one still (no text hashed again).
struct Held {
    std::map<std::string, std::string> memories;  // by memory version
    std::map<std::int64_t, std::string> passages;  // by passage number
    std::set<std::string, std::less<>> standing_memories;
    std::set<std::int64_t> standing_passages;
};

Result<Held> held(db::Connection& conn, std::string_view model_id);
// Each keeps the refusal of the text it was sent, by its digest.
Result<> keep_memory(db::Connection& conn, std::string_view version_id, std::string_view model_id,
                     std::string_view text);
Result<> keep_passage(db::Connection& conn, std::int64_t passage_n, std::string_view model_id, std::string_view text);
Result<> drop_memories(db::Connection& conn, std::string_view model_id, const std::vector<std::string>& version_ids);
Result<> drop_passages(db::Connection& conn, std::string_view model_id, const std::vector<std::int64_t>& passages);
// The knowledge texts refused, by digest, each with the models that refused
// it: a file read again makes new passages of the same texts, which are
// refused as before, and a text refused stands refused wherever it lies.
using KnowledgeRefusals = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;
Result<KnowledgeRefusals> knowledge_refusals(db::Connection& conn);
// The models that refused the text, none when it stands refused by none.
const std::set<std::string, std::less<>>* refused_by(const KnowledgeRefusals& refusals, std::string_view text);
Result<> keep_knowledge(db::Connection& conn, std::string_view passage_id, std::string_view model_id,
                        std::string_view text);
// In SQL over `p` (knowledge_passage): whether some engine refused the
// passage; a passage made of a refused text keeps its refusal (keep_knowledge
// at its making), so the row is the passage's own.
inline constexpr std::string_view knowledge_refused =
    "EXISTS (SELECT 1 FROM embedding_refusal r WHERE r.knowledge_passage_id = p.id)";

// In SQL: whether some model refused the item `r` is joined by (`join`,
// a condition on `r`) for its text as it stands, or for one whose digest is
// not yet known (kept by an earlier build, or the text changed in place
// since), so no search takes it into a chat until a count settles it.
std::string refused_item(std::string_view join);
// Over `p` (document_passage) and over `mv` (memory_version).
inline const std::string passage_refused = refused_item("r.passage_n = p.n");
inline const std::string memory_refused = refused_item("r.version_id = mv.id");

// Every refusal of the model, with its vectors when the model goes.
Result<> drop_model(db::Connection& conn, std::string_view model_id);
// The live memory versions and document passages the model refused whose
// text is still the one refused: a query on the kept digests.
Result<std::uint32_t> count(db::Connection& conn, std::string_view model_id);

}  // namespace tolvar::memory::embedding_refusals
