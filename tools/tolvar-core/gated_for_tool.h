// The gated transport of a data folder for the developer tool: the same
// consent gate and ledger as the app's, with every consent question answered
// by one decision given on the command line (deny when none is given).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core_error.h"
#include "egress/interfaces.h"
#include "network/consent.h"
#include "network/service.h"

namespace tolvar::tool {

struct ToolTransport {
    std::shared_ptr<network::NetworkService> service;
    egress::SharedTransport transport;
};

// Splits ARGS from `from` on into words and one "--answer DECISION" (deny
// when absent); false on a bad or editing answer.
bool read_answer_args(const std::vector<std::string>& args, std::size_t from, network::ConsentDecision& decision,
                      std::vector<std::string>& words);

ToolTransport gated_for_tool(const db::SharedChatDb& db, network::ConsentDecision decision, std::string_view tool_name);

}  // namespace tolvar::tool
