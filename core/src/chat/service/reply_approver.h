// ReplyApprover: how a running reply asks the person about one tool call.
// It shows the card (a toolApproval event), gives up the chat's priority on
// the engine while the person decides, and takes it back afterwards.
#pragma once

#include <chrono>

#include "chat/service/emitter.h"
#include "chat/service/scaffold.h"
#include "chat/tool_turn/approvals.h"
#include "chat/tool_turn/run_calls.h"
#include "engine/chat_priority.h"

namespace tolvar::chat::service {

inline constexpr std::chrono::seconds approval_wait{300};

class ReplyApprover final : public tool_turn::Approver {
public:
    ReplyApprover(tool_turn::ToolApprovals& approvals, Emitter& emitter, StopToken stop,
                  engine::chat_priority::ChatTurn* priority, std::chrono::milliseconds wait)
        : approvals_(approvals), emitter_(emitter), stop_(std::move(stop)), priority_(priority), wait_(wait) {}

    tools::Decision ask(const tools::ApprovalRequest& request) override;
    void ended(std::string_view action_id, tools::action_log::ActionStatus status) override;

private:
    tool_turn::ToolApprovals& approvals_;
    Emitter& emitter_;
    StopToken stop_;
    engine::chat_priority::ChatTurn* priority_;
    std::chrono::milliseconds wait_;
};

// The approval card's request in the chat event's own record.
ToolApprovalRequest to_event(const tools::ApprovalRequest& request);

}  // namespace tolvar::chat::service
