#include "tools/registry.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "tools/builtin.h"
#include "utf8.h"

namespace tolvar::tools {

namespace {

constexpr std::array<std::string_view, 3> approved_by_names{"not_needed", "person", "conversation"};
constexpr std::array<std::string_view, 3> decision_names{"allow_once", "allow_in_conversation", "deny"};

CoreError refusal_of(ToolRefusalCode code, std::string detail) {
    return CoreError(errors::ToolRefused{code, std::move(detail)});
}

bool asks_per_conversation(const ToolSpec& spec) {
    return spec.source.kind == ToolSource::Kind::built_in && spec.effect == Effect::read;
}

}  // namespace

std::string_view json_name(ApprovedBy a) { return approved_by_names[static_cast<std::size_t>(a)]; }
std::optional<ApprovedBy> approved_by_from_name(std::string_view name) {
    for (std::size_t i = 0; i < approved_by_names.size(); ++i)
        if (approved_by_names[i] == name) return static_cast<ApprovedBy>(i);
    return std::nullopt;
}
std::string_view json_name(Decision d) { return decision_names[static_cast<std::size_t>(d)]; }

json::Parsed<Decision> read_decision(const json::Value& value) {
    if (value.is_object() && value.size() != 1) return std::unexpected(json::invalid_type(value, "map with a single key"));
    auto index = json::read_unit_variant(value, decision_names);
    if (!index) return std::unexpected(index.error());
    return static_cast<Decision>(*index);
}

json::Value to_json(const ApprovalRequest& r) {
    json::Value out = json::Value::object();
    out["actionId"] = r.action_id;
    out["threadId"] = r.thread_id;
    out["tool"] = r.tool;
    out["title"] = r.title;
    out["effect"] = json_name(r.effect);
    out["source"] = to_json(r.source);
    out["summary"] = r.summary;
    out["arguments"] = r.arguments;
    out["allowInConversation"] = r.allow_in_conversation;
    return out;
}

ToolRegistry ToolRegistry::with_builtins() {
    ToolRegistry registry;
    for (ToolPtr tool : {ToolPtr(std::make_shared<CurrentTime>()), ToolPtr(std::make_shared<TaskNoteAdd>())}) {
        if (!registry.register_tool(std::move(tool))) {
            fmt::print(stderr, "the built-in tools have valid, distinct specs\n");
            std::abort();
        }
    }
    return registry;
}

Result<> ToolRegistry::register_tool(ToolPtr tool) {
    const ToolSpec& spec = tool->spec();
    if (auto ok = check(spec); !ok) return std::unexpected(refusal_of(ToolRefusalCode::invalid_spec, ok.error()));
    if (tools_.contains(spec.name))
        return std::unexpected(refusal_of(ToolRefusalCode::invalid_spec,
                                       fmt::format("a tool named {} is already registered", spec.name)));
    tools_.emplace(spec.name, std::move(tool));
    return {};
}

std::size_t ToolRegistry::unregister_source(const ToolSource& source) {
    return std::erase_if(tools_, [&](const auto& entry) { return entry.second->spec().source == source; });
}

std::vector<ToolPtr> ToolRegistry::tools() const {
    std::vector<ToolPtr> out;
    for (const auto& [name, tool] : tools_) out.push_back(tool);
    return out;
}

const ToolPtr* ToolRegistry::find(std::string_view name) const {
    auto it = tools_.find(name);
    return it == tools_.end() ? nullptr : &it->second;
}

ToolRegistry ToolRegistry::without(std::initializer_list<std::string_view> names) const {
    ToolRegistry copy = *this;
    for (auto name : names)
        if (auto it = copy.tools_.find(name); it != copy.tools_.end()) copy.tools_.erase(it);
    return copy;
}

ToolRegistry ToolRegistry::for_turn(bool web_search_on, bool agent) const {
    if (!agent) return without({"task_note_add", "web_search", "fetch_page"});
    if (!web_search_on) return without({"web_search", "fetch_page"});
    return *this;
}

std::optional<ToolRefusalCode> model_may_use_tools(std::string_view provider_id, std::string_view model_id,
                                                   const ToolMarks* marks) {
    if (provider_id != "local") return ToolRefusalCode::not_local_model;
    if (!marks || !marks->passed(model_id)) return ToolRefusalCode::model_not_tested;
    return std::nullopt;
}

bool ToolRegistry::offered(const ToolSpec& spec, const OfferContext& context) const {
    if (std::ranges::find(spec.platforms, context.platform) == spec.platforms.end()) return false;
    if (context.allowed_names) return std::ranges::find(*context.allowed_names, spec.name) != context.allowed_names->end();
    return true;
}

Offer ToolRegistry::offer(const OfferContext& context) const {
    Offer out;
    if (model_may_use_tools(context.provider_id, context.model_id, context.marks.get())) return out;
    for (const auto& [name, tool] : tools_) {
        if (!offered(tool->spec(), context)) continue;
        out.names.push_back(name);
        out.wire.push_back(wire(tool->spec()));
    }
    return out;
}

Result<PreparedCall> ToolRegistry::prepare(const ModelToolCall& call, const OfferContext& context) const {
    if (auto code = model_may_use_tools(context.provider_id, context.model_id, context.marks.get()))
        return std::unexpected(refusal_of(*code, "this model may not use tools"));
    const ToolPtr* tool = find(call.name);
    if (!tool) return std::unexpected(refusal_of(ToolRefusalCode::unknown_tool, "there is no tool of that name"));
    const ToolSpec& spec = (*tool)->spec();
    if (!offered(spec, context))
        return std::unexpected(refusal_of(ToolRefusalCode::not_offered, "that tool is not available in this chat"));
    json::Value arguments = json::Value::object();
    if (auto text = utf8::trim(call.arguments); !text.empty()) {
        auto parsed = json::parse(text);
        if (!parsed) return std::unexpected(refusal_of(ToolRefusalCode::invalid_arguments, "the arguments are not valid JSON"));
        arguments = std::move(*parsed);
    }
    if (auto ok = check_arguments(spec, arguments); !ok)
        return std::unexpected(refusal_of(ToolRefusalCode::invalid_arguments, ok.error()));
    PreparedCall prepared{
        .spec = spec,
        .thread_id = context.thread_id,
        .call_id = call.call_id,
        .summary = (*tool)->describe(arguments),
        .arguments = std::move(arguments),
        .effect = spec.source.kind == ToolSource::Kind::built_in ? spec.effect : Effect::write,
    };
    return prepared;
}

RunResult ToolRegistry::run(const ApprovedCall& approved, const CallContext& context) const {
    const PreparedCall& call = approved.call;
    if (call.thread_id != context.thread_id) return std::unexpected(std::string("the call belongs to another chat"));
    const ToolPtr* tool = find(call.spec.name);
    if (!tool || !same_spec((*tool)->spec(), call.spec))
        return std::unexpected(std::string("the tool is no longer available"));
    return (*tool)->run(context, call.arguments);
}

std::optional<ApprovedCall> auto_approve(const PreparedCall& call, const ConversationGrants& grants) {
    if (call.spec.source.kind != ToolSource::Kind::built_in) return std::nullopt;
    switch (call.spec.effect) {
    case Effect::write: return std::nullopt;
    case Effect::info: return ApprovedCall{call, ApprovedBy::not_needed};
    case Effect::read:
        if (grants.allowed(call.thread_id, call.spec.name)) return ApprovedCall{call, ApprovedBy::conversation};
        return std::nullopt;
    }
    return std::nullopt;
}

ApprovalRequest request(const PreparedCall& call, std::string action_id) {
    // Bytes in a string that are no UTF-8 go as U+FFFD: the approval shows
    // what will run, never an empty call.
    std::string arguments = call.arguments.dump(2, ' ', false, json::Value::error_handler_t::replace);
    return ApprovalRequest{
        .action_id = std::move(action_id),
        .thread_id = call.thread_id,
        .tool = call.spec.name,
        .title = call.spec.title,
        .effect = call.spec.effect,
        .source = call.spec.source,
        .summary = call.summary,
        .arguments = std::move(arguments),
        .allow_in_conversation = asks_per_conversation(call.spec),
    };
}

Result<std::optional<ApprovedCall>> decide(const PreparedCall& call, Decision decision, ConversationGrants& grants) {
    switch (decision) {
    case Decision::allow_once: return ApprovedCall{call, ApprovedBy::person};
    case Decision::allow_in_conversation:
        if (!asks_per_conversation(call.spec))
            return std::unexpected(refusal_of(ToolRefusalCode::every_call_needs_approval, std::string(every_call_text)));
        grants.allow(call.thread_id, call.spec.name);
        return ApprovedCall{call, ApprovedBy::person};
    case Decision::deny: return std::optional<ApprovedCall>{};
    }
    return std::optional<ApprovedCall>{};
}

std::vector<std::string> names_with_write(const std::vector<ToolPtr>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools)
        if (t->spec().effect == Effect::write) out.push_back(t->spec().name);
    return out;
}

std::vector<std::string> names_without_write(const std::vector<ToolPtr>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools)
        if (t->spec().effect != Effect::write) out.push_back(t->spec().name);
    return out;
}

}  // namespace tolvar::tools
