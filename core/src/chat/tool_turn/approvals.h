// ToolApprovals: the tool calls of running replies that wait for the
// person's answer, one slot per action, shared by the replies and the
// approval command.
//
// One rule: an answer lands only in a slot that is open and unanswered; a
// wait ends within 100 ms of a stop, and every ending removes the slot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "chat/service/scaffold.h"
#include "core_error.h"
#include "tools/registry.h"

namespace tolvar::chat::tool_turn {

inline constexpr std::chrono::milliseconds wait_step{100};

class ToolApprovals {
public:
    // The action becomes answerable.
    void open(const tools::ApprovalRequest& request);
    // ToolRefused not_waiting for an unknown or answered action;
    // every_call_needs_approval when the call may not be allowed for the
    // conversation (the slot stays open).
    Result<> answer(std::string_view action_id, tools::Decision decision);
    // The person's decision, or deny when the limit passes or the stop is set.
    tools::Decision wait(const std::string& action_id, std::chrono::steady_clock::duration limit,
                         const service::StopToken& stop);
    std::size_t waiting() const;

private:
    struct Slot {
        bool allow_in_conversation = false;
        std::optional<tools::Decision> decision;
    };
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Slot, std::less<>> slots_;
};

}  // namespace tolvar::chat::tool_turn
