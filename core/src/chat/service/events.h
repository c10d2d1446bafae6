// Chat events: what a running reply tells its watcher, and their one JSON
// form. The sink interface is the only way a reply reaches its watcher.
//
// One rule: every sink that forwards events as JSON uses to_json_text, so
// the front end and the device link see one form ("type" first, members in
// a fixed order, absent values null except "detail").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "chat/memory_bridge.h"
#include "chat/model_ref.h"
#include "chat/view.h"
#include "json.h"
#include "memory/document_search.h"
#include "providers/types.h"

namespace tolvar::chat::service {

// Where a tool comes from; `id` is the server or API id (empty for built-in).
struct ToolSource {
    enum class Kind : std::uint8_t { built_in, mcp, open_api };
    Kind kind = Kind::built_in;
    std::string id;
};

struct ToolApprovalRequest {
    std::string action_id;
    std::string thread_id;
    std::string tool;
    std::string title;
    std::string effect;  // "info", "read" or "write"
    ToolSource source;
    std::string summary;
    std::string arguments;
    bool allow_in_conversation = false;
};

namespace events {
struct Started { std::string message_id; std::string user_message_id; };
struct Phase { std::string phase; };
struct Token { std::string text; };
struct Reasoning { std::string text; };
struct ToolCall { providers::ToolCall call; };
struct ToolApproval { ToolApprovalRequest request; };
struct ToolEnded { std::string action_id; std::string status; };
struct AgentPlan { std::vector<std::string> steps; };
struct AgentStep { std::uint64_t step = 0; std::uint64_t limit = 0; };
struct AgentEnded { std::string reason; };
struct AgentHandoff { std::string name; };
struct ModelChanged { ModelRefView from; ModelRefView to; std::uint32_t window_tokens = 0; };
struct AttachmentFit { std::string user_message_id; std::string name; std::string kind; std::uint8_t kept_percent = 0; };
struct Memories { std::uint64_t used = 0; std::uint64_t available = 0; bool profile = false; std::vector<memory_bridge::MemoryRef> refs; };
struct DocumentSources { std::vector<memory::document_search::DocumentSource> sources; };
struct Usage { std::uint32_t prompt = 0; std::uint32_t completion = 0; float tps = 0; std::optional<std::uint64_t> ttft_ms; std::optional<std::uint64_t> load_ms; };
struct Done { std::optional<std::string> finish; MessageView message; };
struct Error { std::string kind; std::string message; };
// The proposal and suggestion records are serialised by their owners.
struct Proposals { std::string user_message_id; std::vector<json::Value> proposals; };
struct CommitmentSuggestions { std::string user_message_id; std::vector<json::Value> suggestions; };
struct RememberNotSaved { std::string user_message_id; std::string reason; std::optional<std::string> detail; };
}  // namespace events

using ChatEvent =
    std::variant<events::Started, events::Phase, events::Token, events::Reasoning, events::ToolCall,
                 events::ToolApproval, events::ToolEnded, events::AgentPlan, events::AgentStep, events::AgentEnded,
                 events::AgentHandoff, events::ModelChanged, events::AttachmentFit, events::Memories,
                 events::DocumentSources, events::Usage, events::Done, events::Error, events::Proposals,
                 events::CommitmentSuggestions, events::RememberNotSaved>;

// The event's "type" value ("started", "toolCall", …).
std::string_view type_of(const ChatEvent& event);
json::Value to_json(const ChatEvent& event);
// Never fails: bytes that are not UTF-8 are written as U+FFFD.
std::string to_json_text(const ChatEvent& event);

// A reply's watcher. Thread-safe; never refuses an event (a sink that cannot
// deliver drops it itself).
class ChatEventSink {
public:
    virtual ~ChatEventSink() = default;
    virtual void send(ChatEvent event) = 0;
};

using SharedSink = std::shared_ptr<ChatEventSink>;

}  // namespace tolvar::chat::service
