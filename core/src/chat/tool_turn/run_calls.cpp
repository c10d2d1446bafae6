#include "chat/tool_turn/run_calls.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "failure_injection.h"
#include "tools/untrusted.h"

namespace tolvar::chat::tool_turn {

namespace {

using tools::action_log::ActionStatus;
namespace untrusted = tools::untrusted;

providers::ChatMessage tool_message(std::string text, const std::string& call_id) {
    auto m = providers::ChatMessage::make(providers::Role::tool, std::move(text));
    m.tool_call_id = call_id;
    return m;
}

// One store step; a test build can make any of them fail by name.
template <class T, class F>
Result<T> log_step(db::ChatDb& db, std::string_view point, F&& body) {
    if (failure_injection::fail_at(point)) return std::unexpected(CoreError::storage(fmt::format("failed at {}", point)));
    return db.with_conn([&](db::Connection& conn) -> Result<T> { return body(conn); });
}

void report(std::string_view what, const CoreError& error) {
    fmt::print(stderr, "tolvar-chat: could not {}: {}\n", what, error.message());
}

tools::RunResult guarded_run(const TurnTools& turn, const tools::ApprovedCall& call, std::int64_t now) {
    try {
        return turn.registry.run(call, {.thread_id = turn.context.thread_id,
                                        .now_ms = now,
                                        .utc_offset_minutes = turn.utc_offset_minutes,
                                        .platform = turn.context.platform});
    } catch (...) {
        return std::unexpected(std::string("the tool stopped unexpectedly"));
    }
}

}  // namespace

std::optional<TurnTools> tools_for_turn(tools::ToolRegistry registry, tools::OfferContext context, bool agent,
                                        std::int32_t utc_offset_minutes) {
    // The web tools are never built into this registry; an ordinary turn
    // does not write task notes.
    if (!agent) registry = registry.without({"task_note_add", "web_search", "fetch_page"});
    auto offered = registry.offer(context);
    if (offered.names.empty()) return std::nullopt;
    return TurnTools{std::move(registry), std::move(context), std::move(offered), utc_offset_minutes};
}

void extend_turn_tools(TurnTools& turn, const std::vector<std::string>& names) {
    auto& allowed = turn.context.allowed_names;
    if (!allowed || names.empty()) return;
    bool added = false;
    for (const auto& name : names)
        if (std::ranges::find(*allowed, name) == allowed->end()) {
            allowed->push_back(name);
            added = true;
        }
    if (added) turn.offered = turn.registry.offer(turn.context);
}

void restrict_turn_tools(TurnTools& turn, const std::vector<std::string>& names) {
    std::vector<std::string> kept;
    for (const auto& name : names)
        if (std::ranges::find(turn.offered.names, name) != turn.offered.names.end() &&
            std::ranges::find(kept, name) == kept.end())
            kept.push_back(name);
    turn.context.allowed_names = std::move(kept);
    turn.offered = turn.registry.offer(turn.context);
}

std::vector<providers::ChatMessage> run_tool_calls(const TurnTools& turn, db::ChatDb& db,
                                                   const std::optional<std::string>& message_id,
                                                   const std::vector<providers::ToolCall>& calls, Approver& approver,
                                                   Grants grants, const std::function<std::int64_t()>& now_ms,
                                                   const service::StopToken& stop) {
    std::vector<providers::ChatMessage> out;
    for (const auto& call : calls) {
        const std::string name = untrusted::one_line(call.name, 64);
        auto prepared = turn.registry.prepare({call.id, call.name, call.arguments}, turn.context);
        if (!prepared) {
            const auto* refused = prepared.error().as<errors::ToolRefused>();
            out.push_back(tool_message(
                untrusted::not_run(name, untrusted::Unusable{refused ? refused->detail : "the call was refused"}), call.id));
            continue;
        }
        const std::string& tool = prepared->spec.name;
        if (service::is_stopped(stop)) {
            auto logged = log_step<std::string>(db, "tool_turn::log_stopped_call", [&](db::Connection& c) -> Result<std::string> {
                auto id = TRY(tools::action_log::record_call(c, *prepared, message_id, std::nullopt, now_ms()));
                TRY(tools::action_log::record_decision(c, id, std::nullopt, now_ms()));
                return id;
            });
            if (!logged) report("log a stopped call", logged.error());
            out.push_back(tool_message(untrusted::not_run(tool, untrusted::Unusable{"the reply was stopped"}), call.id));
            continue;
        }
        std::optional<tools::ApprovedCall> approved;
        {
            std::lock_guard lock(grants.mutex);
            approved = tools::auto_approve(*prepared, grants.grants);
        }
        const std::optional<tools::ApprovedBy> automatic =
            approved ? std::optional(approved->approved_by) : std::nullopt;
        auto action = log_step<std::string>(db, "tool_turn::log_call", [&](db::Connection& c) {
            return tools::action_log::record_call(c, *prepared, message_id, automatic, now_ms());
        });
        if (!action) {
            fmt::print(stderr, "tolvar-chat: could not log a tool call, so it did not run: {}\n", action.error().message());
            out.push_back(tool_message(untrusted::not_run(tool, untrusted::Unusable{"the call could not be logged"}), call.id));
            continue;
        }
        if (!approved) {
            const tools::Decision answer = approver.ask(tools::request(*prepared, *action));
            Result<std::optional<tools::ApprovedCall>> decided = std::optional<tools::ApprovedCall>{};
            {
                std::lock_guard lock(grants.mutex);
                decided = tools::decide(*prepared, answer, grants.grants);
            }
            // A refused allow-in-conversation counts as a denial.
            if (decided && *decided) {
                auto logged = log_step<std::monostate>(db, "tool_turn::log_approval", [&](db::Connection& c) -> Result<std::monostate> {
                    TRY(tools::action_log::record_decision(c, *action, (*decided)->approved_by, now_ms()));
                    return std::monostate{};
                });
                if (!logged) {
                    fmt::print(stderr, "tolvar-chat: could not log an approval, so it did not run: {}\n",
                               logged.error().message());
                    approver.ended(*action, ActionStatus::denied);
                    out.push_back(tool_message(untrusted::not_run(tool, untrusted::Unusable{"the answer could not be logged"}), call.id));
                    continue;
                }
                approved = **decided;
            } else {
                auto logged = log_step<std::monostate>(db, "tool_turn::log_denial", [&](db::Connection& c) -> Result<std::monostate> {
                    TRY(tools::action_log::record_decision(c, *action, std::nullopt, now_ms()));
                    return std::monostate{};
                });
                if (!logged) report("log a denial", logged.error());
                approver.ended(*action, ActionStatus::denied);
                out.push_back(tool_message(untrusted::not_run(tool, untrusted::Denied{}), call.id));
                continue;
            }
        }
        auto result = guarded_run(turn, *approved, now_ms());
        auto logged = log_step<std::monostate>(db, "tool_turn::log_result", [&](db::Connection& c) -> Result<std::monostate> {
            TRY(tools::action_log::record_result(c, *action, result, now_ms()));
            return std::monostate{};
        });
        if (!logged) report("log a tool result", logged.error());
        const ActionStatus status = result ? ActionStatus::succeeded : ActionStatus::failed;
        std::string text = result ? untrusted::for_model(tool, result->text) : untrusted::not_run(tool, untrusted::Failed{result.error()});
        approver.ended(*action, status);
        out.push_back(tool_message(std::move(text), call.id));
    }
    return out;
}

}  // namespace tolvar::chat::tool_turn
