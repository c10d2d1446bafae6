// The messages form: POST /v1/messages, whole or as its event stream.
#include <chrono>

#include <fmt/format.h>

#include "local_api/body_reader.h"
#include "local_api/routes.h"

namespace tolvar::local_api {

namespace {

using providers::ChatMessage;
using providers::ChatRequest;
using providers::Role;
using providers::StreamOutcome;

struct MessagesRefused {
    std::string message;
};

// Joins the text blocks in order with nothing between them: "Hel" and "lo" give "Hello". Entries
// that are no objects or have another type are passed over.
std::string joined_texts(const json::Value& blocks) {
    std::string out;
    for (const auto& block : blocks) {
        if (!block.is_object() || body::loose_text(block, "type") != "text") continue;
        out += body::loose_text(block, "text");
    }
    return out;
}

// Turns one tool of the messages form into the function form that ChatRequest takes. It refuses
// nothing: an entry that is no object, or lacks a member, gets the defaults, so {"name": "clock"}
// comes out with an object schema that has no properties.
json::Value function_tool(const json::Value& entry) {
    const bool object = entry.is_object();
    auto get = [&](std::string_view name) -> const json::Value* { return object ? body::member(entry, name) : nullptr; };
    const auto* name = get("name");
    const auto* description = get("description");
    const auto* schema = get("input_schema");
    return {{"type", "function"},
            {"function",
             {{"name", name ? *name : json::Value(nullptr)},
              {"description", description ? *description : json::Value("")},
              {"parameters",
               schema ? *schema : json::Value{{"type", "object"}, {"properties", json::Value::object()}}}}}};
}

// Goes over the messages twice: the first pass checks their shape, the second builds the request
// and reads role and content without asking again, so a check taken out of the first would break
// the second. stream is written only on success and keeps the caller's value after a refusal.
std::expected<ChatRequest, MessagesRefused> read_messages_request(std::string_view text, bool& stream) {
    auto unreadable = std::unexpected(MessagesRefused{std::string(unreadable_body)});
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return unreadable;
    const auto& o = *parsed;
    auto model = body::text(o, "model");
    auto messages = body::list(o, "messages", true);
    auto streamed = body::flag(o, "stream");
    auto max_tokens = body::whole(o, "max_tokens");
    auto temperature = body::number(o, "temperature");
    auto top_p = body::number(o, "top_p");
    auto top_k = body::whole(o, "top_k");
    auto tools = body::list(o, "tools", false);
    // Has to stand before the values are used: they are dereferenced below without another test.
    if (auto failed = body::first_failure(model, messages, streamed, max_tokens, temperature, top_p, top_k, tools))
        return std::unexpected(MessagesRefused{body::sentence(*failed, unreadable_body)});
    const auto* system = body::member(o, "system");
    // system may be missing, null, a string or a list of blocks; a number or an object makes the
    // body unreadable.
    if (system && !system->is_null() && !system->is_string() && !system->is_array()) return unreadable;
    for (const auto& m : *messages) {
        if (!m.is_object() || !body::text(m, "role")) return unreadable;
        const auto* content = body::member(m, "content");
        if (!content || !(content->is_string() || content->is_array())) return unreadable;
        // What the person sends: text, and the results of tool calls; any
        // other block would never reach the model.
        if (content->is_array() && body::loose_text(m, "role") == "user")
            for (const auto& block : *content) {
                // Entries that are no objects pass here and are then ignored, as the second pass
                // picks blocks by type. A block of type "image" ends the request.
                if (!block.is_object()) continue;
                const std::string type = body::loose_text(block, "type");
                if (!type.empty() && type != "text" && type != "tool_result")
                    return std::unexpected(MessagesRefused{left_out_part(type)});
            }
    }
    if (messages->empty()) return std::unexpected(MessagesRefused{"The request could not be read: messages must not be empty."});
    // Because of this refusal the event stream only has to carry text, which is why it has a
    // single block at index 0 and asks stop_reason without tools.
    if (*streamed && !tools->empty()) return std::unexpected(MessagesRefused{std::string(streaming_tools)});

    ChatRequest request;
    // The system prompt becomes the first message; one without text adds no message.
    if (system && !system->is_null()) {
        std::string prompt = system->is_string() ? system->get<std::string>() : joined_texts(*system);
        if (!prompt.empty()) request.messages.push_back(ChatMessage::make(Role::system, std::move(prompt)));
    }
    for (const auto& m : *messages) {
        const std::string role = m["role"].get<std::string>();
        const auto& content = m["content"];
        if (role != "user" && role != "assistant")
            return std::unexpected(MessagesRefused{fmt::format("The request could not be read: unknown role: {}.", role)});
        if (content.is_string()) {
            request.messages.push_back(ChatMessage::make(role == "user" ? Role::user : Role::assistant,
                                                         content.get<std::string>()));
            continue;
        }
        if (role == "user") {
            // One user message can become several: a tool message for each result, then the text.
            // The text "go on" followed by result A still gives the result first, so results
            // directly follow the turn before them.
            std::vector<ChatMessage> results;
            for (const auto& block : content) {
                if (!block.is_object() || body::loose_text(block, "type") != "tool_result") continue;
                const auto* value = body::member(block, "content");
                std::string text = !value ? std::string() : value->is_string() ? value->get<std::string>() : body_text(*value);
                ChatMessage tool = ChatMessage::make(Role::tool, std::move(text));
                tool.tool_call_id = body::loose_text(block, "tool_use_id");
                results.push_back(std::move(tool));
            }
            std::string joined = joined_texts(content);
            // Results alone add no empty user message; a list with neither results nor text still
            // adds one.
            const bool only_results = joined.empty() && !results.empty();
            for (auto& r : results) request.messages.push_back(std::move(r));
            if (!only_results) request.messages.push_back(ChatMessage::make(Role::user, std::move(joined)));
        } else {
            // Text and calls of one assistant turn end up in one message, whatever their order in
            // the list; blocks of other types are dropped.
            ChatMessage answer = ChatMessage::make(Role::assistant, joined_texts(content));
            for (const auto& block : content) {
                if (!block.is_object() || body::loose_text(block, "type") != "tool_use") continue;
                const auto* input = body::member(block, "input");
                answer.tool_calls.push_back({body::loose_text(block, "id"), body::loose_text(block, "name"),
                                             input ? body_text(*input) : std::string("{}")});
            }
            request.messages.push_back(std::move(answer));
        }
    }
    request.model = *model;
    for (const auto& tool : *tools) request.tools.push_back(function_tool(tool));
    request.temperature = *temperature;
    request.top_p = *top_p;
    request.top_k = *top_k;
    request.max_tokens = *max_tokens;
    stream = *streamed;
    return request;
}

// A cut-off answer is max_tokens before anything else is looked at. ToolCalls counts only when
// tools is true; each other ending is end_turn.
std::string stop_reason(const StreamOutcome& outcome, bool tools) {
    if (outcome.finish.is<providers::FinishReason::Length>()) return "max_tokens";
    if (tools && outcome.finish.is<providers::FinishReason::ToolCalls>()) return "tool_use";
    return "end_turn";
}

// Puts the text first, if there is any, then one block for each call. Arguments arrive as JSON
// text and are parsed into input: {"x":1} gives an object with x, and text that does not parse
// gives an empty object. The counts are 0 when the outcome has no usage.
json::Value message_body(const std::string& id, const std::string& model, const StreamOutcome& outcome) {
    json::Value content = json::Value::array();
    if (!outcome.text.empty()) content.push_back({{"text", outcome.text}, {"type", "text"}});
    for (const auto& call : outcome.tool_calls) {
        auto input = json::parse(call.arguments);
        content.push_back({{"id", call.id},
                           {"input", input ? *input : json::Value::object()},
                           {"name", call.name},
                           {"type", "tool_use"}});
    }
    return {{"content", std::move(content)},
            {"id", id},
            {"model", model},
            {"role", "assistant"},
            {"stop_reason", stop_reason(outcome, true)},
            {"stop_sequence", nullptr},
            {"type", "message"},
            {"usage",
             {{"input_tokens", outcome.usage ? outcome.usage->prompt : 0},
              {"output_tokens", outcome.usage ? outcome.usage->completion : 0}}}};
}

// Goes out before the model has finished, so the counts are 0 and stop_reason is null; the output
// count and the reason follow in the message_delta event.
json::Value message_start(const std::string& id, const std::string& model) {
    return {{"message",
             {{"content", json::Value::array()},
              {"id", id},
              {"model", model},
              {"role", "assistant"},
              {"stop_reason", nullptr},
              {"stop_sequence", nullptr},
              {"type", "message"},
              {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}}},
            {"type", "message_start"}};
}

json::Value content_block_start() {
    return {{"content_block", {{"text", ""}, {"type", "text"}}}, {"index", 0}, {"type", "content_block_start"}};
}

}  // namespace

// Serves both as the body of an error reply and as the last event of a stream that breaks off.
json::Value error_body(std::string_view type, std::string_view message) {
    return {{"error", {{"message", message}, {"type", type}}}, {"type", "error"}};
}

bool send_anthropic_error(Wire& wire, std::uint16_t status, std::string_view type, std::string_view message) {
    return wire.json_response(status, error_body(type, message));
}

// The order matters: the model is checked before a row is opened, and the row is opened before the
// model runs, so a call that cannot get a row is never answered by the model. Once open, the row
// is closed at the end of both the whole and the streamed path, after success and after failure.
void serve_messages(Call& call, std::string_view raw) {
    bool stream = false;
    auto read = read_messages_request(raw, stream);
    if (!read) {
        (void)send_anthropic_error(call.wire, 400, "invalid_request_error", read.error().message);
        return;
    }
    ChatRequest request = std::move(*read);
    auto& backend = *call.state.backend;
    if (auto failed = check_model(backend, request.model)) {
        if (failed->load_failure) set_load_failure(failed->error.message);
        // A missing model gets the type and wording of this form; other failures keep their own
        // status, type and text.
        if (failed->error.status == 404)
            (void)send_anthropic_error(call.wire, 404, "not_found_error", "The model is not installed on this device.");
        else
            (void)send_anthropic_error(call.wire, failed->error.status, failed->error.type, failed->error.message);
        record_failed_check(call);
        return;
    }
    auto row = open_row(call);
    if (!row) {
        (void)send_anthropic_error(call.wire, 500, "api_error", unrecorded);
        return;
    }
    add_memory(call, request);
    const std::string model = request.model;

    if (!stream) {
        auto outcome = backend.chat(request);
        if (outcome) {
            note_outcome(std::nullopt);
            (void)call.wire.json_response(200, message_body("msg_" + outcome->id, model, *outcome));
        } else {
            auto error = model_unavailable(outcome.error(), model);
            note_outcome(error);
            (void)send_anthropic_error(call.wire, error.status, error.type, error.message);
        }
        close_row(call, *row);
        return;
    }

    // The first event needs an id before there is an outcome to take one from, so it is made from
    // the clock: 1700000000000 ms gives "msg_1700000000000". max keeps the number from being
    // negative when the clock stands before 1970.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    const std::string id = "msg_" + std::to_string(std::max<std::int64_t>(0, ms.count()));
    bool started = false;
    // Called by the first piece of text, not at once: until then a failure can still go out as an
    // error reply with its own status.
    auto open_stream = [&] {
        started = true;
        (void)call.wire.event_stream_head();
        (void)call.wire.event_frame(message_start(id, model));
        (void)call.wire.event_frame(content_block_start());
    };
    auto on_text = [&](const std::string& piece) {
        if (!started) open_stream();
        // The result goes back to the backend, where a false cancels the run, so the model need
        // not work on for a stream that takes no more frames.
        return call.wire.event_frame(
            {{"delta", {{"text", piece}, {"type", "text_delta"}}}, {"index", 0}, {"type", "content_block_delta"}});
    };
    auto outcome = backend.stream(request, on_text);
    if (outcome) {
        note_outcome(std::nullopt);
        // An answer that sent no text still gets the opening events, so the closing ones below
        // have something to close.
        if (!started) open_stream();
        (void)call.wire.event_frame({{"index", 0}, {"type", "content_block_stop"}});
        (void)call.wire.event_frame(
            {{"delta", {{"stop_reason", stop_reason(*outcome, false)}, {"stop_sequence", nullptr}}},
             {"type", "message_delta"},
             {"usage", {{"output_tokens", outcome->usage ? outcome->usage->completion : 0}}}});
        (void)call.wire.event_frame({{"type", "message_stop"}});
    } else {
        auto error = model_unavailable(outcome.error(), model);
        note_outcome(error);
        // Once the head is out the status can no longer change, so the error travels as an event
        // and ends the stream.
        if (started)
            (void)call.wire.event_frame(error_body(error.type, error.message));
        else
            (void)send_anthropic_error(call.wire, error.status, error.type, error.message);
    }
    close_row(call, *row);
}

}  // namespace tolvar::local_api
