// Commitment suggestions: promises found in the person's own messages, held
// until the person approves one into the ledger or dismisses it.
//
// One rule: a decided suggestion keeps no text; the approved words live in
// the commitment row and nowhere else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"

namespace tolvar::commitment_suggestions {

struct ProposedCommitment {
    std::string what;
    std::string to_whom;
    std::string due_date;
};

struct CommitmentSuggestionView {
    std::string suggestion_id;
    std::string user_message_id;
    std::string sentence;
    std::string what;
    std::string to_whom;
    std::string due_date;
    friend bool operator==(const CommitmentSuggestionView&, const CommitmentSuggestionView&) = default;
};
// "suggestionId", "userMessageId", "sentence", "what", "toWhom", "dueDate".
json::Value to_json(const CommitmentSuggestionView& view);
json::Value to_json(const std::vector<CommitmentSuggestionView>& views);

// Keeps the first row of a (message, ordinal); a promise carrying a secret
// is dropped without a trace.
Result<> propose(db::Connection& conn, std::string_view message_id, std::int32_t ordinal, std::string_view sentence,
                 const ProposedCommitment& proposal);
Result<std::vector<CommitmentSuggestionView>> pending_for_message(db::Connection& conn, std::string_view message_id);
// Every branch of the chat, in message order, then ordinal.
Result<std::vector<CommitmentSuggestionView>> pending_for_thread(db::Connection& conn, std::string_view thread_id);
// The new commitment's id, or the one an earlier approval recorded.
Result<std::string> approve(db::Connection& conn, std::string_view suggestion_id, std::string_view what,
                            std::string_view to_whom, std::string_view due_date);
// Dismissing twice is harmless.
Result<> dismiss(db::Connection& conn, std::string_view suggestion_id);

}  // namespace tolvar::commitment_suggestions
