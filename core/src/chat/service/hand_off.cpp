#include "chat/service/hand_off.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <limits>

#include "assistants/store.h"
#include "failure_injection.h"
#include "tools/action_log.h"
#include "tools/hand_off.h"
#include "tools/untrusted.h"
#include "utf8.h"

namespace tolvar::chat::service {

namespace {

namespace handoff = tools::handoff;
namespace untrusted = tools::untrusted;
using tools::action_log::ActionStatus;

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::duration<long double, std::milli>>(since).count();
    if (ms >= static_cast<long double>(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(ms);
}

template <class T, class F>
Result<T> store_step(db::ChatDb& db, std::string_view point, F&& body) {
    if (failure_injection::fail_at(point)) return std::unexpected(CoreError::storage(fmt::format("failed at {}", point)));
    return db.with_conn([&](db::Connection& conn) -> Result<T> { return body(conn); });
}

HandOffOutcome problem(std::string cause) {
    return {untrusted::not_run(handoff::tool_name, untrusted::Unusable{std::move(cause)}), std::nullopt};
}

}  // namespace

HandOffOutcome run_hand_off(db::ChatDb& db, tool_turn::Approver& approver, const std::string& thread_id,
                            const std::string& message_id, const providers::ToolCall& call, const StopToken& stop,
                            const std::optional<assistants::Assistant>& current) {
    json::Value arguments = json::Value::object();
    if (auto parsed = json::parse(utf8::trim(call.arguments)); parsed && parsed->is_object()) arguments = std::move(*parsed);

    const auto name = handoff::assistant_of(arguments);
    if (!name) return problem("the argument assistant is missing");
    // An unreadable list reads as empty: the model hears there is no such assistant.
    auto listed = store_step<std::vector<assistants::Assistant>>(
        db, "hand_off::list_assistants", [](db::Connection& conn) { return assistants::AssistantStore(conn).list(); });
    const auto found = handoff::find(listed.value_or(std::vector<assistants::Assistant>{}), *name);
    if (!found)
        return problem(
            fmt::format("There is no assistant named {} on this device, so the step was not handed over.", *name));
    if (handoff::ceiling(current, *found).empty())
        return problem(fmt::format("{} has no tool on that this run may use, so the step was not handed over.",
                                   found->name));
    if (is_stopped(stop)) return problem("the reply was stopped");

    const auto task = handoff::task_of(arguments);
    tools::PreparedCall prepared{
        .spec = handoff::spec(),
        .thread_id = thread_id,
        .call_id = call.id,
        .summary = task.empty() ? fmt::format("Hand this step to {}", found->name)
                                : fmt::format("Hand this step to {}: {}", found->name, task),
        .arguments = arguments,
        .effect = tools::Effect::write,
    };
    auto action = store_step<std::string>(db, "hand_off::log_proposed_call", [&](db::Connection& conn) {
        return tools::action_log::record_call(conn, prepared, message_id, std::nullopt, now_ms());
    });
    if (!action || action->empty()) {
        fmt::print(stderr, "tolvar-chat: could not log a hand-off, so it did not run: {}\n",
                   action ? std::string("no action id") : action.error().message());
        return problem("the call could not be logged");
    }

    const tools::Decision answer = approver.ask(tools::request(prepared, *action));
    if (answer != tools::Decision::allow_once) {
        report_step_failure("log a denied hand-off",
                            store_step<std::monostate>(db, "hand_off::log_denied_call", [&](db::Connection& conn) -> Result<std::monostate> {
                                TRY(tools::action_log::record_decision(conn, *action, std::nullopt, now_ms()));
                                return std::monostate{};
                            }));
        approver.ended(*action, ActionStatus::denied);
        return {untrusted::not_run(handoff::tool_name,
                                   untrusted::Note{fmt::format("You did not allow handing this step to {}.", found->name)}),
                std::nullopt};
    }

    report_step_failure("log an allowed hand-off",
                        store_step<std::monostate>(db, "hand_off::log_allowed_call", [&](db::Connection& conn) -> Result<std::monostate> {
                            TRY(tools::action_log::record_decision(conn, *action, tools::ApprovedBy::person, now_ms()));
                            return std::monostate{};
                        }));
    const auto text = fmt::format(
        "Handed to {}. The step runs with that assistant's instructions and only the tools both assistants have on.",
        found->name);
    const tools::RunResult result = tools::ToolOutput{text, fmt::format("Handed to {}", found->name)};
    report_step_failure("log a hand-off result",
                        store_step<std::monostate>(db, "hand_off::log_call_result", [&](db::Connection& conn) -> Result<std::monostate> {
                            TRY(tools::action_log::record_result(conn, *action, result, now_ms()));
                            return std::monostate{};
                        }));
    approver.ended(*action, ActionStatus::succeeded);
    return {untrusted::for_model(handoff::tool_name, text), found};
}

}  // namespace tolvar::chat::service
