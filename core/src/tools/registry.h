// The tool registry: every tool the local model may call, and the steps a
// call goes through before it runs. This header is the registry's table of
// contents; later tool sources (tool servers, imported APIs, agent tasks)
// build on what it names.
//
//   spec.h        Tool, ToolSpec, ToolSource, Platform, Effect, CallContext,
//                 ToolOutput; wire, check, check_arguments, json_equal
//   untrusted.h   for_model, one_line, not_run (what the model reads)
//   builtin.h     CurrentTime, TaskNoteAdd, set_note_db
//   web_tools.h   WebSearch, FetchPage, Capture; with_web_tools, without_web
//   folder_tools.h FolderList, FolderRead, folder_tools (on FolderGrant)
//   grants.h      ConversationGrants ("allow in this conversation")
//   marks.h       ToolMarks (which local models passed the tool test)
//   action_log.h  the tool_action rows: record_call, record_decision,
//                 record_result, list, clear, end_interrupted
//
// A call: offer → prepare → auto_approve → record_call → (request → decide →
// record_decision) → run → record_result.
//
// One rule: every tool in a registry passed `check` and no two share a
// name; `run` runs a call only on the tool whose `ToolSpec` equals the one the
// person was asked about.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "tools/grants.h"
#include "tools/marks.h"
#include "tools/spec.h"

namespace tolvar::tools {

enum class ApprovedBy : std::uint8_t { not_needed, person, conversation };
enum class Decision : std::uint8_t { allow_once, allow_in_conversation, deny };

std::string_view json_name(ApprovedBy);
std::optional<ApprovedBy> approved_by_from_name(std::string_view);
std::string_view json_name(Decision);
// "deny", or {"deny": null}: the one key of a map naming the decision.
json::Parsed<Decision> read_decision(const json::Value& value);

struct OfferContext {
    std::string thread_id;
    std::string provider_id;
    std::string model_id;
    std::shared_ptr<const ToolMarks> marks;
    Platform platform = this_platform;
    // None: every tool; a list (even empty): only those names.
    std::optional<std::vector<std::string>> allowed_names;
};

struct ModelToolCall {
    std::string call_id;
    std::string name;
    std::string arguments;  // the raw JSON text the model wrote
};

struct PreparedCall {
    ToolSpec spec;
    std::string thread_id;
    std::string call_id;
    std::string summary;
    json::Value arguments;
    Effect effect = Effect::info;  // write for every tool not built in
};

struct ApprovedCall {
    PreparedCall call;
    ApprovedBy approved_by = ApprovedBy::not_needed;
};

struct ApprovalRequest {
    std::string action_id;
    std::string thread_id;
    std::string tool;
    std::string title;
    Effect effect = Effect::info;
    ToolSource source;
    std::string summary;
    std::string arguments;  // indented JSON
    bool allow_in_conversation = false;
};
// The "request" member of the toolApproval event.
json::Value to_json(const ApprovalRequest&);

struct Offer {
    std::vector<std::string> names;
    std::vector<json::Value> wire;
};

class ToolRegistry {
public:
    // current_time and task_note_add.
    static ToolRegistry with_builtins();

    Result<> register_tool(ToolPtr tool);
    std::size_t unregister_source(const ToolSource& source);
    // The tools in name order.
    std::vector<ToolPtr> tools() const;
    const ToolPtr* find(std::string_view name) const;
    // A copy without the named tools (the turn drops what it may not use).
    ToolRegistry without(std::initializer_list<std::string_view> names) const;
    // The copy one turn starts from: the web tools only while web search is
    // on (the launch flag and "web_search_enabled", a failed read counting
    // as off) and only in an agent turn, which alone also writes task notes.
    ToolRegistry for_turn(bool web_search_on, bool agent) const;

    Offer offer(const OfferContext& context) const;
    Result<PreparedCall> prepare(const ModelToolCall& call, const OfferContext& context) const;
    RunResult run(const ApprovedCall& call, const CallContext& context) const;

private:
    bool offered(const ToolSpec& spec, const OfferContext& context) const;
    std::map<std::string, ToolPtr, std::less<>> tools_;
};

// Tools only for provider "local" and a model the marks list as passed.
std::optional<ToolRefusalCode> model_may_use_tools(std::string_view provider_id, std::string_view model_id,
                                                   const ToolMarks* marks);
// The caller holds the grants' lock.
std::optional<ApprovedCall> auto_approve(const PreparedCall& call, const ConversationGrants& grants);
ApprovalRequest request(const PreparedCall& call, std::string action_id);
// Approved, none (denied), or ToolRefused every_call_needs_approval.
Result<std::optional<ApprovedCall>> decide(const PreparedCall& call, Decision decision, ConversationGrants& grants);

// The names of the tools whose effect is (not) write, in list order.
std::vector<std::string> names_with_write(const std::vector<ToolPtr>& tools);
std::vector<std::string> names_without_write(const std::vector<ToolPtr>& tools);

inline constexpr std::string_view every_call_text = "this action asks every time; allow it once or deny it";
inline constexpr std::string_view not_waiting_text = "that action is not waiting for an answer";

}  // namespace tolvar::tools
