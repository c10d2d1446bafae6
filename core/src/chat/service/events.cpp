/*
 * Turns a ChatEvent into its JSON object. to_json writes the "type" name, picked by the variant
 * index, then has Members add the payload of the active alternative to the same object, and
 * to_json_text dumps the result. Small helpers build the nested parts: lists, tool sources, model
 * references and optional numbers. The code keeps no state, so a result depends on the event
 * alone.
 */
#include "chat/service/events.h"

#include <cmath>

namespace tolvar::chat::service {
namespace {

using json::Value;

// Each item goes through the to_json overload for its own type, so a new list element type needs
// such an overload. An empty vector gives an empty array, not null.
template <class T>
Value array_of(const std::vector<T>& items) {
    Value out = Value::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

// Being no template, this overload wins for a vector of json::Value. Records that are already JSON
// are copied in as they are instead of going through to_json.
Value array_of(const std::vector<json::Value>& items) {
    Value out = Value::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// The key that carries the id depends on the kind: an mcp source with id "files" becomes
// {"kind":"mcp","server_id":"files"}, while open_api uses "api_id". For a built-in source the id
// is not written, even if it is set.
Value source_json(const ToolSource& source) {
    Value out = Value::object();
    switch (source.kind) {
    case ToolSource::Kind::built_in: out["kind"] = "built_in"; break;
    case ToolSource::Kind::mcp:
        out["kind"] = "mcp";
        out["server_id"] = source.id;
        break;
    case ToolSource::Kind::open_api:
        out["kind"] = "open_api";
        out["api_id"] = source.id;
        break;
    }
    return out;
}

// "label" is always written here, null when absent.
Value model_ref_json(const ModelRefView& ref) {
    Value out = Value::object();
    out["provider"] = ref.provider;
    out["model"] = ref.model;
    out["label"] = ref.label ? Value(*ref.label) : Value(nullptr);
    return out;
}

// An absent count becomes null and stays distinct from a measured 0.
Value optional_u64(const std::optional<std::uint64_t>& v) { return v ? Value(*v) : Value(nullptr); }

// The visitor for std::visit, with one overload for each alternative of ChatEvent; an alternative
// without an overload does not compile. It holds a reference to the caller's object, which already
// has "type", so no overload may write a member of that name.
struct Members {
    Value& out;
    void operator()(const events::Started& e) {
        out["messageId"] = e.message_id;
        out["userMessageId"] = e.user_message_id;
    }
    void operator()(const events::Phase& e) { out["phase"] = e.phase; }
    void operator()(const events::Token& e) { out["text"] = e.text; }
    void operator()(const events::Reasoning& e) { out["text"] = e.text; }
    void operator()(const events::ToolCall& e) {
        // The call's three members sit under "call", one level below the event's own "type".
        Value call = Value::object();
        call["id"] = e.call.id;
        call["name"] = e.call.name;
        call["arguments"] = e.call.arguments;
        out["call"] = std::move(call);
    }
    void operator()(const events::ToolApproval& e) {
        const auto& r = e.request;
        Value request = Value::object();
        request["actionId"] = r.action_id;
        request["threadId"] = r.thread_id;
        request["tool"] = r.tool;
        request["title"] = r.title;
        request["effect"] = r.effect;
        request["source"] = source_json(r.source);
        request["summary"] = r.summary;
        request["arguments"] = r.arguments;
        request["allowInConversation"] = r.allow_in_conversation;
        out["request"] = std::move(request);
    }
    void operator()(const events::ToolEnded& e) {
        out["actionId"] = e.action_id;
        out["status"] = e.status;
    }
    void operator()(const events::AgentPlan& e) { out["steps"] = json::string_list_json(e.steps); }
    void operator()(const events::AgentStep& e) {
        out["step"] = e.step;
        out["limit"] = e.limit;
    }
    void operator()(const events::AgentEnded& e) { out["reason"] = e.reason; }
    void operator()(const events::AgentHandoff& e) { out["name"] = e.name; }
    void operator()(const events::ModelChanged& e) {
        out["from"] = model_ref_json(e.from);
        out["to"] = model_ref_json(e.to);
        out["windowTokens"] = e.window_tokens;
    }
    void operator()(const events::AttachmentFit& e) {
        out["userMessageId"] = e.user_message_id;
        out["name"] = e.name;
        out["kind"] = e.kind;
        out["keptPercent"] = e.kept_percent;
    }
    void operator()(const events::Memories& e) {
        out["used"] = e.used;
        out["available"] = e.available;
        out["profile"] = e.profile;
        out["refs"] = array_of(e.refs);
    }
    void operator()(const events::DocumentSources& e) { out["sources"] = array_of(e.sources); }
    void operator()(const events::Usage& e) {
        out["prompt"] = e.prompt;
        out["completion"] = e.completion;
        out["tps"] = json::f32_json(e.tps);
        out["ttftMs"] = optional_u64(e.ttft_ms);
        out["loadMs"] = optional_u64(e.load_ms);
    }
    void operator()(const events::Done& e) {
        // A missing finish is still written, as null, so the member is present in each "done"
        // event.
        out["finish"] = e.finish ? Value(*e.finish) : Value(nullptr);
        out["message"] = to_json(e.message);
    }
    void operator()(const events::Error& e) {
        out["kind"] = e.kind;
        out["message"] = e.message;
    }
    void operator()(const events::Proposals& e) {
        out["userMessageId"] = e.user_message_id;
        out["proposals"] = array_of(e.proposals);
    }
    void operator()(const events::CommitmentSuggestions& e) {
        out["userMessageId"] = e.user_message_id;
        out["suggestions"] = array_of(e.suggestions);
    }
    void operator()(const events::RememberNotSaved& e) {
        out["userMessageId"] = e.user_message_id;
        out["reason"] = e.reason;
        // Left out entirely when there is no detail, unlike the optional members above, which are
        // written as null.
        if (e.detail) out["detail"] = *e.detail;
    }
};

// Entries stand in the order of the ChatEvent alternatives, because type_of looks them up by
// index: ToolCall is alternative 4 counted from zero, and entry 4 is "toolCall".
constexpr std::string_view type_names[] = {
    "started",  "phase",      "token",         "reasoning",       "toolCall", "toolApproval",
    "toolEnded", "agentPlan", "agentStep",     "agentEnded",      "agentHandoff", "modelChanged",
    "attachmentFit", "memories", "documentSources", "usage",      "done",     "error",
    "proposals", "commitmentSuggestions", "rememberNotSaved"};
// This compares the counts only. Two swapped names would still compile and label events wrongly,
// so a new alternative and its name must go in at the same position.
static_assert(std::size(type_names) == std::variant_size_v<ChatEvent>);

}  // namespace

std::string_view type_of(const ChatEvent& event) { return type_names[event.index()]; }

json::Value to_json(const ChatEvent& event) {
    Value out = Value::object();
    // Written before the visit, so that "type" comes ahead of the payload members.
    out["type"] = std::string(type_of(event));
    std::visit(Members{out}, event);
    return out;
}

std::string to_json_text(const ChatEvent& event) { return json::dump(to_json(event)); }

}  // namespace tolvar::chat::service
