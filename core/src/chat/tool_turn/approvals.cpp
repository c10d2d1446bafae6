#include "chat/tool_turn/approvals.h"

namespace tolvar::chat::tool_turn {

void ToolApprovals::open(const tools::ApprovalRequest& request) {
    std::lock_guard lock(mutex_);
    slots_[request.action_id] = Slot{request.allow_in_conversation, std::nullopt};
}

Result<> ToolApprovals::answer(std::string_view action_id, tools::Decision decision) {
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(action_id);
        if (it == slots_.end() || it->second.decision)
            return std::unexpected(CoreError(
                errors::ToolRefused{ToolRefusalCode::not_waiting, std::string(tools::not_waiting_text)}));
        if (decision == tools::Decision::allow_in_conversation && !it->second.allow_in_conversation)
            return std::unexpected(CoreError(errors::ToolRefused{ToolRefusalCode::every_call_needs_approval,
                                                                 std::string(tools::every_call_text)}));
        it->second.decision = decision;
    }
    changed_.notify_all();
    return {};
}

tools::Decision ToolApprovals::wait(const std::string& action_id, std::chrono::steady_clock::duration limit,
                                    const service::StopToken& stop) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    while (true) {
        auto it = slots_.find(action_id);
        if (it == slots_.end()) return tools::Decision::deny;
        if (it->second.decision) {
            auto decision = *it->second.decision;
            slots_.erase(it);
            return decision;
        }
        const auto now = std::chrono::steady_clock::now();
        if (service::is_stopped(stop) || now >= deadline) {
            slots_.erase(it);
            return tools::Decision::deny;
        }
        // The stop token has no waiter of its own: look again every step.
        changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(wait_step, deadline - now));
    }
}

std::size_t ToolApprovals::waiting() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

}  // namespace tolvar::chat::tool_turn
