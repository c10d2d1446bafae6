// The tool action log: one tool_action row for every call the registry
// accepted, written before the call is asked or run, so nothing runs
// unrecorded. Every operation runs on a connection the caller holds.
//
// States: awaiting_approval → approved | denied; approved → succeeded |
// failed. Each update names the state it expects, so it applies at most once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "tools/registry.h"

namespace tolvar::tools::action_log {

enum class ActionStatus : std::uint8_t { awaiting_approval, approved, denied, succeeded, failed };
std::string_view json_name(ActionStatus);

inline constexpr std::size_t max_argument_chars = 4000;
inline constexpr std::size_t max_summary_chars = 200;
inline constexpr std::uint32_t page_limit = 200;
inline constexpr std::string_view closed_text = "Tolvar closed before the call ended";

struct ToolAction {
    std::string id;
    std::string thread_id;
    std::optional<std::string> message_id;
    std::string call_id;
    std::string tool;
    std::string title;
    std::string source;
    Effect effect = Effect::info;
    std::string summary;
    std::string arguments;
    ActionStatus status = ActionStatus::awaiting_approval;
    std::optional<ApprovedBy> approved_by;
    std::optional<std::string> result_summary;
    std::int64_t created_ms = 0;
    std::optional<std::int64_t> decided_ms;
    std::optional<std::int64_t> finished_ms;
};
json::Value to_json(const ToolAction&);

// None: the person will be asked. Answers the new row's id.
Result<std::string> record_call(db::Connection& conn, const PreparedCall& call,
                                const std::optional<std::string>& message_id, std::optional<ApprovedBy> approval,
                                std::int64_t now_ms);
// None: denied. ToolRefused not_waiting when the row does not wait.
Result<> record_decision(db::Connection& conn, std::string_view id, std::optional<ApprovedBy> approval,
                         std::int64_t now_ms);
// ToolRefused not_waiting when the row was not approved.
Result<> record_result(db::Connection& conn, std::string_view id, const RunResult& outcome, std::int64_t now_ms);

struct Page {
    std::optional<std::string> thread_id;
    std::optional<std::int64_t> before_ms;
    // With before_ms: rows at exactly before_ms that sort after this one
    // (newest first) follow too, so rows sharing a millisecond are each
    // shown once.
    std::optional<std::string> before_id;
    std::optional<std::uint32_t> limit;
};
Result<std::vector<ToolAction>> list(db::Connection& conn, const Page& page);
// Final rows only: calls still waiting or allowed are kept. Answers the count.
Result<int> clear(db::Connection& conn, const std::optional<std::string>& thread_id);
// Rows a quit left open: waiting ones denied, allowed ones failed.
Result<int> end_interrupted(db::Connection& conn, std::int64_t now_ms);

}  // namespace tolvar::tools::action_log
