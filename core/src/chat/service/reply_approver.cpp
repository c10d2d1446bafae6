/*
 * Puts a tool call before the person as an event and blocks the calling reply until the approvals
 * return a decision, with the engine priority given up for the length of the wait.
 */
#include "chat/service/reply_approver.h"

namespace tolvar::chat::service {

ToolApprovalRequest to_event(const tools::ApprovalRequest& r) {
    ToolSource source;
    // Carries the number over as it is, so both Kind enums must keep the same values.
    source.kind = static_cast<ToolSource::Kind>(r.source.kind);
    source.id = r.source.id;
    return ToolApprovalRequest{r.action_id, r.thread_id, r.tool,      r.title, std::string(tools::json_name(r.effect)),
                               source,      r.summary,   r.arguments, r.allow_in_conversation};
}

tools::Decision ReplyApprover::ask(const tools::ApprovalRequest& request) {
    const std::string action_id = request.action_id;
    // Opened before the card is sent, so a quick answer finds the request already there.
    approvals_.open(request);
    emitter_.send(events::ToolApproval{to_event(request)});
    // Background model work may run while the person decides.
    if (priority_) priority_->release();
    // The destructor runs once wait has returned or thrown, so the priority comes back on both
    // paths.
    struct TakeBack {
        engine::chat_priority::ChatTurn* turn;
        ~TakeBack() { if (turn) turn->take_again(); }
    } take_back{priority_};
    return approvals_.wait(action_id, wait_, stop_);
}

void ReplyApprover::ended(std::string_view action_id, tools::action_log::ActionStatus status) {
    emitter_.send(events::ToolEnded{std::string(action_id), std::string(tools::action_log::json_name(status))});
}

}  // namespace tolvar::chat::service
