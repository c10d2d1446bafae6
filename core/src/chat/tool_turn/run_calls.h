// The tool calls of one round of a local reply: each is prepared against
// the turn's tools, logged before anything is asked or run, approved by the
// rules or by the person, run, and turned into the tool message the model
// reads next.
//
// One rule: no tool runs unless its call was logged first, and no approval
// counts unless it was logged too. Every call yields exactly one message.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat/service/scaffold.h"
#include "db/chat_db.h"
#include "providers/types.h"
#include "tools/action_log.h"
#include "tools/registry.h"

namespace tolvar::chat::tool_turn {

inline constexpr std::uint32_t round_limit = 4;

// The tools one reply may use, copied when the turn began.
struct TurnTools {
    tools::ToolRegistry registry;
    tools::OfferContext context;
    tools::Offer offered;
    std::int32_t utc_offset_minutes = 0;
};

// Who answers a call that needs the person.
class Approver {
public:
    virtual ~Approver() = default;
    virtual tools::Decision ask(const tools::ApprovalRequest& request) = 0;
    virtual void ended(std::string_view action_id, tools::action_log::ActionStatus status) = 0;
};

struct Grants {
    std::mutex& mutex;
    tools::ConversationGrants& grants;
};

// Offers the registry's tools for a turn; none when nothing is offered.
std::optional<TurnTools> tools_for_turn(tools::ToolRegistry registry, tools::OfferContext context, bool agent,
                                        std::int32_t utc_offset_minutes);

// Adds names to a turn that has an allow-list (a turn without one offers
// every tool already) and offers again when one was new.
void extend_turn_tools(TurnTools& turn, const std::vector<std::string>& names);

// Keeps only the named tools among those offered (an agent task handed to
// another assistant) and offers again; a tool never comes back this way.
void restrict_turn_tools(TurnTools& turn, const std::vector<std::string>& names);

std::vector<providers::ChatMessage> run_tool_calls(const TurnTools& turn, db::ChatDb& db,
                                                   const std::optional<std::string>& message_id,
                                                   const std::vector<providers::ToolCall>& calls, Approver& approver,
                                                   Grants grants, const std::function<std::int64_t()>& now_ms,
                                                   const service::StopToken& stop);

}  // namespace tolvar::chat::tool_turn
