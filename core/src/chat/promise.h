// chat::promise: the promises a person makes in a chat message («I'll send
// Dana the slides by Friday.», «Remind me to renew my passport.») offered as
// commitment suggestions after the reply.
//
// One rule: the sentences are found by fixed English rules; the local model
// only reads the fields of a found one, and whatever it answers, the
// sentence still becomes a suggestion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chat/service/scaffold.h"
#include "core_error.h"
#include "ledger/suggestions.h"

namespace tolvar::chat::service {
struct Inner;
}

namespace tolvar::chat::promise {

using commitment_suggestions::CommitmentSuggestionView;
using commitment_suggestions::ProposedCommitment;

inline constexpr std::size_t max_promises = 3;
inline constexpr std::uint32_t answer_limit = 120;

// The promise sentences of a message in order, trimmed, at most three.
std::vector<std::string> promise_sentences(std::string_view message);
// Holds a YYYY-MM-DD that stands alone (no calendar check).
bool has_date(std::string_view text);
// The fields of a model's answer for the sentence, with their fallbacks.
ProposedCommitment read_answer(std::string_view answer, std::string_view sentence);
// The system text of the field reading, for that local date.
std::string system_text(std::string_view today);
json::Value answer_schema();

// The message's pending suggestions; nothing when the token is stopped on
// entry, no sentence is a promise or no model is served.
Result<std::vector<CommitmentSuggestionView>> propose_commitments(service::Inner& inner, std::string_view message_id,
                                                                  std::string_view text,
                                                                  const service::StopToken& token);

struct CommitmentCall {
    std::string message_id;
    std::string text;
    friend bool operator==(const CommitmentCall&, const CommitmentCall&) = default;
};
// The calls so far, oldest first (empty without test hooks), so the
// after-turn order can be checked.
std::vector<CommitmentCall> recorded_calls();

}  // namespace tolvar::chat::promise
