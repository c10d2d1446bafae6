// The agent commands: a task posted as a message whose reply runs in agent
// mode (a plan first, then tool rounds), optionally as a new version of an
// earlier question, and its stop.
//
// One rule: with `replaces`, the old question goes only after the new turn
// has started; a refused send leaves the chat exactly as it was.
#pragma once

#include <optional>
#include <string_view>

#include "core_error.h"
#include "db/sqlite.h"
#include "ipc/host.h"

namespace tolvar::commands::agent {

// The thread's active leaf set to a message, or to none (the next message is
// a new root). Runs on a connection the caller holds.
Result<> set_leaf(db::Connection& conn, std::string_view thread_id, std::optional<std::string_view> leaf);

void register_agent_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::agent
