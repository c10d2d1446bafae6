// Knowledge search: every passage of the folders scored by meaning (the dot
// product with the question's vector) plus words (the share of the
// question's words it holds), optionally reordered by the reranker, and the
// best made into the knowledge lines of a local turn.
//
// One rule: the question is embedded before the store is locked and the
// reranker asked after it is released; only reading passages holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "db/sqlite.h"
#include "engine/embedding.h"

namespace tolvar::knowledge {

struct PassageHit {
    std::string id;
    std::string file_id;
    std::string text;
    double score = 0;         // meaning plus words after search; replaced by rerank
    double vector_score = 0;  // meaning alone; never changed by rerank
    bool refused = false;     // the reranker refused it in this search, for its own text
};

// Cut at every character that is not alphanumeric (any script), empty pieces
// dropped, only A to Z lowered.
std::vector<std::string> words(std::string_view text);
// The share of the question's words (repeats counted) found in the text.
double word_overlap(std::string_view question, std::string_view text);

// The model searched and the question's vector for it (none when no model
// could embed it).
struct QuestionVector {
    std::string model_id;
    std::optional<db::Blob> vector;
};
// From the active model and whether any passage has it; embeds, so never
// called with the store locked.
QuestionVector question_vector(std::string_view active_model, bool active_has_passages, std::string_view question,
                               engine::Embed* engine);
// Reads the active model and its passage count, then embeds unlocked.
Result<QuestionVector> question_vector(db::ChatDb& db, std::string_view question, engine::Embed* engine);

// Every passage, best first (a stable sort): a passage of another model than
// the searched one scores 0 by meaning, and still by words. A passage whose
// text an engine refused is left out: it is sent to no engine again, nor
// into a chat.
Result<std::vector<PassageHit>> score_passages(db::Connection& conn, std::string_view question,
                                               const QuestionVector& vector);
// The reranker's scores when it is installed and answers (hits past its
// answer keep theirs), else half the score plus half the word overlap; then
// best first, equal scores by id. A hit the reranker refused is marked so and
// ordered last.
std::vector<PassageHit> rerank_passages(std::string_view question, std::vector<PassageHit> hits, engine::Rerank* reranker);

// The best k hits; the passages the reranker refused are kept as refused
// and left out.
Result<std::vector<PassageHit>> retrieve_folder(db::ChatDb& db, std::string_view question, std::size_t k,
                                                engine::Rerank* reranker, engine::Embed* engine);

// "[rel_path] text\n" for each hit that shares a word with the question or
// scores at least 0.25 by meaning, in order.
Result<std::vector<std::string>> block_lines(db::Connection& conn, std::string_view question,
                                             const std::vector<PassageHit>& hits);
// The lines that fit the budget in characters, up to the first that does not.
std::optional<std::string> fit_block(const std::vector<std::string>& lines, std::uint64_t budget);

// The knowledge lines a turn gets before the budget is applied: nothing
// when there are no passages (and no search is run).
Result<std::vector<std::string>> context_lines(db::ChatDb& db, std::string_view question, std::size_t k,
                                               engine::Rerank* reranker, engine::Embed* engine);
Result<std::optional<std::string>> context_block(db::ChatDb& db, std::string_view question, std::size_t k,
                                                 std::uint64_t budget, engine::Rerank* reranker, engine::Embed* engine);

}  // namespace tolvar::knowledge
