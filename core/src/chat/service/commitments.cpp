// The chat's commitment suggestions: thin store steps over the suggestion
// table, each on the shared connection.
#include "chat/service/service.h"
#include "ledger/suggestions.h"

namespace tolvar::chat::service {

namespace cs = commitment_suggestions;

// The lambda captures the thread id by reference, which works because run_step hands back the
// finished result before this call returns.
Result<std::vector<cs::CommitmentSuggestionView>> ChatService::pending_commitment_suggestions(
    std::string_view thread_id) {
    return run_step<std::vector<cs::CommitmentSuggestionView>>(
        *inner_->db, [&](db::Connection& conn) { return cs::pending_for_thread(conn, thread_id); });
}

// The wording, the recipient and the date are passed on as given; this step checks none of them,
// so an error from cs::approve reaches the caller as it is.
Result<std::string> ChatService::approve_commitment_suggestion(std::string_view suggestion_id, std::string_view what,
                                                               std::string_view to_whom, std::string_view due_date) {
    return run_step<std::string>(*inner_->db, [&](db::Connection& conn) {
        return cs::approve(conn, suggestion_id, what, to_whom, due_date);
    });
}

Result<> ChatService::dismiss_commitment_suggestion(std::string_view suggestion_id) {
    // The step has no value to give, so monostate fills the type run_step needs and is dropped
    // below, leaving only success or the error.
    auto done = run_step<std::monostate>(*inner_->db, [&](db::Connection& conn) -> Result<std::monostate> {
        TRY(cs::dismiss(conn, suggestion_id));
        return std::monostate{};
    });
    if (!done) return std::unexpected(std::move(done).error());
    return {};
}

}  // namespace tolvar::chat::service
