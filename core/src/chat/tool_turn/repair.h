// A reply's tool calls kept valid: the tool a call names, looked up among
// those offered in the turn, and one request to the same model to rewrite
// arguments that do not fit the tool's schema.
//
// One rule: a repair is used only when it passes the tool's own argument
// check; otherwise the call keeps what the model wrote, and nothing is
// reported.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "chat/service/scaffold.h"
#include "chat/tool_turn/run_calls.h"
#include "providers/types.h"
#include "tools/spec.h"

namespace tolvar::chat::tool_turn {

// The definition of the tool a call names, when that name was offered in this turn.
std::optional<tools::ToolSpec> find_tool(const TurnTools& turn, std::string_view name);

// New arguments as compact JSON text, or none when they were valid already
// or no valid rewrite came back. person is the message that led to the call.
std::optional<std::string> repair_arguments(providers::ChatProvider& provider, const tools::ToolSpec& spec,
                                            const providers::ToolCall& call, std::string_view model,
                                            std::string_view person, const service::StopToken& stop);

}  // namespace tolvar::chat::tool_turn
