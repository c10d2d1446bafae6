// Memory-claim filters: what a finished answer says about remembering that
// is not true (promises to remember, claims of having saved or recalled
// something about the person) is taken out, and a remember request that
// was not carried out gets its sentence in front of the answer.
//
// One rule: text inside a fenced code block is never touched; an answer
// from which nothing is removed comes back byte for byte.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::chat::service {

// Cuts at every character that is neither a letter nor a digit.
std::vector<std::string> alnum_words(std::string_view text);
// Cuts at every character that is neither a letter, a digit nor "'".
std::vector<std::string> alnum_apostrophe_words(std::string_view text);

using SentenceTest = std::function<bool(std::string_view sentence)>;
std::string strip_sentences(std::string_view text, const SentenceTest& test);

bool promises_to_remember(std::string_view sentence);
bool claims_saved(std::string_view sentence);
bool claims_recall(std::string_view sentence);

// Entries of a stored memory-reference list; 0 for anything else.
std::size_t memory_ref_count(std::string_view refs_json);
std::string_view not_saved_sentence(std::string_view outcome_word);
bool acknowledges_not_saved(std::string_view text);

}  // namespace tolvar::chat::service
