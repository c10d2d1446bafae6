#include "commands/tools.h"

#include "chat_app/chat_app.h"
#include "ipc/failure.h"
#include "startup/state.h"
#include "tools/action_log.h"
#include "tools/registry.h"

namespace tolvar::commands::tools_commands {

namespace {

using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;

Outcome list(Invocation& in) {
    auto app = TRY(in.state<chat_app::ChatApp>("app"));
    json::Value out = json::Value::array();
    for (const auto& tool : app->chat->tools_snapshot().tools()) {
        const auto& spec = tool->spec();
        if (std::ranges::find(spec.platforms, tools::this_platform) == spec.platforms.end()) continue;
        out.push_back(tools::to_json(spec));
    }
    return out;
}

Outcome decide(Invocation& in) {
    auto app = TRY(in.state<chat_app::ChatApp>("app"));
    auto action_id = TRY(in.arg<std::string>("actionId"));
    auto decision = TRY(in.record<tools::Decision>("decision", tools::read_decision));
    if (auto answered = app->chat->decide_tool(action_id, decision); !answered)
        return core_failure(std::move(answered).error());
    return json::Value(nullptr);
}

Outcome log_list(Invocation& in) {
    auto store = TRY(in.state<startup::Store>("store"));
    tools::action_log::Page page;
    page.thread_id = TRY(in.optional_arg<std::string>("threadId"));
    page.before_ms = TRY(in.optional_arg<std::int64_t>("beforeMs"));
    page.before_id = TRY(in.optional_arg<std::string>("beforeId"));
    page.limit = TRY(in.optional_arg<std::uint32_t>("limit"));
    auto rows = store->db->with_conn([&](db::Connection& c) { return tools::action_log::list(c, page); });
    if (!rows) return core_failure(std::move(rows).error());
    json::Value out = json::Value::array();
    for (const auto& row : *rows) out.push_back(tools::action_log::to_json(row));
    return out;
}

Outcome log_clear(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto thread_id = TRY(in.optional_arg<std::string>("threadId"));
    if (auto refusal = startup->write_readiness(*store))
        return std::unexpected(ipc::CommandFailure(startup::write_blocked(*refusal)));
    auto removed = store->db->with_conn_mut([&](db::Connection& c) { return tools::action_log::clear(c, thread_id); });
    if (!removed) return core_failure(std::move(removed).error());
    return json::Value(*removed);
}

Outcome set_utc_offset(Invocation& in) {
    auto app = TRY(in.state<chat_app::ChatApp>("app"));
    auto minutes = TRY(in.arg<std::int32_t>("minutes"));
    app->chat->set_utc_offset(minutes);
    return json::Value(nullptr);
}

}  // namespace

void register_tool_commands(ipc::BodyRegistry& registry) {
    registry.add("tools_list", list);
    registry.add("tools_decide", decide);
    registry.add("tools_action_log_list", log_list);
    registry.add("tools_action_log_clear", log_clear);
    registry.add("tools_set_utc_offset", set_utc_offset);
}

}  // namespace tolvar::commands::tools_commands
