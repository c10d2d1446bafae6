// The chat-completions form: GET /v1/models and POST /v1/chat/completions,
// whole or streamed as server-sent events.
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

// A clock set before 1970 gives 0, not a negative time.
std::int64_t now_secs() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::max<std::int64_t>(0, secs.count());
}

struct Parsed {
    ChatRequest request;
    bool stream = false;
    std::vector<std::pair<std::string, json::Value>> messages;  // role, whole message
};

enum class Refusal : std::uint8_t { unreadable, member, empty, streaming_tools, role, part };
struct Refused {
    Refusal kind;
    std::string text;  // the role, a part's type, or a member's whole sentence
};

// Names are matched exactly, so "User" gives none and the request is refused with the role as it
// was sent.
std::optional<Role> role_of(std::string_view name) {
    if (name == "system") return Role::system;
    // Newer clients send their instructions as "developer".
    if (name == "developer") return Role::system;
    if (name == "user") return Role::user;
    if (name == "assistant") return Role::assistant;
    if (name == "tool") return Role::tool;
    return std::nullopt;
}

// Works in two passes: the first checks the form of the body and of each message, the second turns
// role names into roles. A malformed third message is therefore reported before an unknown role in
// the first. `stream` is written only on success.
std::expected<ChatRequest, Refused> read_request(std::string_view text, bool& stream) {
    auto unreadable = std::unexpected(Refused{Refusal::unreadable, {}});
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return unreadable;
    const auto& o = *parsed;
    auto messages = body::list(o, "messages", true);
    auto model = body::text(o, "model");
    auto tools = body::list(o, "tools", false);
    auto streamed = body::flag(o, "stream");
    auto temperature = body::number(o, "temperature");
    auto top_p = body::number(o, "top_p");
    auto top_k = body::whole(o, "top_k");
    auto min_p = body::number(o, "min_p");
    auto repeat_penalty = body::number(o, "repeat_penalty");
    auto max_tokens = body::whole(o, "max_tokens");
    // The newer name of the same limit, used when the older is not given.
    auto max_completion = body::whole(o, "max_completion_tokens");
    // The argument order decides which fault is named: when both messages and model are missing,
    // the sentence names messages. Past this point each read holds a value and may be
    // dereferenced.
    if (auto failed = body::first_failure(messages, model, tools, streamed, temperature, top_p, top_k, min_p,
                                          repeat_penalty, max_tokens, max_completion))
        return std::unexpected(Refused{Refusal::member, body::sentence(*failed, unreadable_body)});

    // Each message must have its form before any rule is checked.
    struct Wire {
        std::string role;
        std::string text;
        std::optional<std::string> tool_call_id;
    };
    // Messages are collected here with their role still as text, because roles are judged only
    // after the whole list has been read.
    std::vector<Wire> wires;
    for (const auto& m : *messages) {
        if (!m.is_object()) return unreadable;
        auto role = body::text(m, "role");
        if (!role) return unreadable;
        const auto* content = body::member(m, "content");
        if (!content) return unreadable;
        Wire w{*role, {}, std::nullopt};
        if (content->is_string()) {
            w.text = content->get<std::string>();
        } else if (content->is_array()) {
            // Text parts are joined with nothing between them, so "Hel" and "lo" become "Hello".
            // An entry that is not an object is skipped, and so is a part of another kind in a
            // message whose role is not user.
            for (const auto& part : *content) {
                if (!part.is_object()) continue;
                auto type = part.find("type");
                // What the person sends: a part of another kind never reaches the model.
                if (*role == "user" && type != part.end() && type->is_string() && *type != "text")
                    return std::unexpected(Refused{Refusal::part, type->get<std::string>()});
                auto piece = part.find("text");
                if (type != part.end() && *type == "text" && piece != part.end() && piece->is_string())
                    w.text += piece->get<std::string>();
            }
        } else if (!(content->is_null() && *role == "assistant" && body::member(m, "tool_calls"))) {
            // A replayed assistant turn that only called tools has no content.
            return unreadable;
        }
        // A null id counts as absent; any other value that is not a string makes the body
        // unreadable.
        if (const auto* id = body::member(m, "tool_call_id"); id && !id->is_null()) {
            if (!id->is_string()) return unreadable;
            w.tool_call_id = id->get<std::string>();
        }
        wires.push_back(std::move(w));
    }
    if (wires.empty()) return std::unexpected(Refused{Refusal::empty, {}});
    // Tools can be used only with a whole answer; an empty tools list does not stop a streamed
    // one.
    if (*streamed && !tools->empty()) return std::unexpected(Refused{Refusal::streaming_tools, {}});
    ChatRequest request;
    for (auto& w : wires) {
        auto role = role_of(w.role);
        if (!role) return std::unexpected(Refused{Refusal::role, w.role});
        ChatMessage message = ChatMessage::make(*role, std::move(w.text));
        message.tool_call_id = std::move(w.tool_call_id);
        request.messages.push_back(std::move(message));
    }
    request.model = *model;
    for (const auto& tool : *tools) request.tools.push_back(tool);
    request.temperature = *temperature;
    request.top_p = *top_p;
    request.top_k = *top_k;
    request.min_p = *min_p;
    request.repeat_penalty = *repeat_penalty;
    // The test is whether max_tokens was given, not whether it is above zero: a max_tokens of 0
    // still wins over a max_completion_tokens of 100. Both were read above, so an out-of-range
    // value in either refuses the request.
    request.max_tokens = *max_tokens ? *max_tokens : *max_completion;
    // The schema is passed on as it came, without a check of its form; null counts as absent.
    if (const auto* schema = body::member(o, "json_schema"); schema && !schema->is_null()) request.response_schema = *schema;
    stream = *streamed;
    return request;
}

// Any finish other than running out of length or calling tools is told as "stop".
std::string finish_word(const StreamOutcome& outcome) {
    if (outcome.finish.is<providers::FinishReason::Length>()) return "length";
    if (outcome.finish.is<providers::FinishReason::ToolCalls>()) return "tool_calls";
    return "stop";
}

void add_usage(json::Value& out, const StreamOutcome& outcome) {
    // Without counts from the engine the reply has no usage member, rather than one filled with
    // zeros.
    if (!outcome.usage) return;
    const auto& u = *outcome.usage;
    // The sum is made in 64 bits so that two large counts of a narrower type do not wrap; 12
    // prompt and 30 completion tokens give 42.
    out["usage"] = {{"completion_tokens", u.completion},
                    {"prompt_tokens", u.prompt},
                    {"total_tokens", std::uint64_t{u.prompt} + u.completion}};
}

json::Value completion(const std::string& model, const StreamOutcome& outcome) {
    json::Value message = {{"content", outcome.text}, {"role", "assistant"}};
    // The tool_calls member is present only when there are calls; content stays beside it even
    // when its text is empty.
    if (!outcome.tool_calls.empty()) {
        json::Value calls = json::Value::array();
        for (const auto& call : outcome.tool_calls)
            calls.push_back({{"function", {{"arguments", call.arguments}, {"name", call.name}}},
                             {"id", call.id},
                             {"type", "function"}});
        message["tool_calls"] = std::move(calls);
    }
    json::Value out = {{"choices", json::Value::array({{{"finish_reason", finish_word(outcome)},
                                                        {"index", 0},
                                                        {"message", std::move(message)}}})},
                       {"created", now_secs()},
                       {"id", "chatcmpl-" + outcome.id},
                       {"model", model},
                       {"object", "chat.completion"}};
    add_usage(out, outcome);
    return out;
}

// `finish` is null while text is still coming and holds the finish word in the closing chunk,
// whose delta is an empty object.
json::Value chunk(const std::string& model, std::int64_t created, const std::string& id, json::Value delta,
                  json::Value finish) {
    return {{"choices", json::Value::array({{{"delta", std::move(delta)}, {"finish_reason", std::move(finish)}, {"index", 0}}})},
            {"created", created},
            {"id", "chatcmpl-" + id},
            {"model", model},
            {"object", "chat.completion.chunk"}};
}

}  // namespace

// The ledger entry is made after the reply, because written() must already include the reply's
// bytes. A failed listing is answered with 503 and entered in the same way.
void serve_models(Call& call) {
    auto models = call.state.backend->models();
    if (models) {
        json::Value data = json::Value::array();
        for (const auto& model : *models)
            data.push_back({{"id", model.id}, {"name", model.name}, {"object", "model"}, {"owned_by", "tolvar"}});
        (void)call.wire.json_response(200, {{"data", std::move(data)}, {"object", "list"}});
    } else {
        (void)send_json_error(call.wire, 503, "unavailable", models.error());
    }
    (void)call.state.ledger->record_local(network::NetOutcome::allowed, call_detail(call.key), call.wire.written(),
                                          call.bytes_in);
}

// Runs in a fixed order: read the body, check the model, open the ledger row, add memory, answer,
// close the row. Once the row is open, both the whole and the streamed path end in close_row,
// which also releases the memory.
void serve_chat_completions(Call& call, std::string_view raw) {
    bool stream = false;
    auto read = read_request(raw, stream);
    if (!read) {
        std::string message;
        switch (read.error().kind) {
            case Refusal::unreadable: message = unreadable_body; break;
            case Refusal::member: message = read.error().text; break;
            case Refusal::empty: message = "The request could not be read: messages must not be empty."; break;
            case Refusal::streaming_tools: message = streaming_tools; break;
            case Refusal::part: message = left_out_part(read.error().text); break;
            case Refusal::role:
                message = fmt::format("The request could not be read: unknown role: {}.", read.error().text);
                break;
        }
        (void)send_json_error(call.wire, 400, "invalid_request_error", message);
        return;
    }
    ChatRequest request = std::move(*read);
    auto& backend = *call.state.backend;
    // On success request.model may have changed from a name to an id. A failure to list the models
    // is noted as a load failure, while an unknown or ambiguous name is not.
    if (auto failed = check_model(backend, request.model)) {
        if (failed->load_failure) set_load_failure(failed->error.message);
        (void)send_json_error(call.wire, failed->error.status, failed->error.type, failed->error.message);
        // Called after the error is sent so that the entry counts its bytes.
        record_failed_check(call);
        return;
    }
    // The row comes before memory is read and before the engine runs, so without a ledger entry
    // the request gets a 500 and no answer is made.
    auto row = open_row(call);
    if (!row) {
        (void)send_json_error(call.wire, 500, "ledger_unavailable", unrecorded);
        return;
    }
    add_memory(call, request);
    // Taken after check_model, so the reply carries the id even when the program sent the model's
    // name.
    const std::string model = request.model;

    if (!stream) {
        auto outcome = backend.chat(request);
        if (outcome) {
            note_outcome(std::nullopt);
            (void)call.wire.json_response(200, completion(model, *outcome));
        } else {
            auto error = model_unavailable(outcome.error(), model);
            note_outcome(error);
            (void)send_json_error(call.wire, error.status, error.type, error.message);
        }
        // Must follow the response on either branch, since the row is finished with the bytes
        // written so far.
        close_row(call, *row);
        return;
    }

    // Taken once, so each chunk of this answer carries the same time.
    const std::int64_t created = now_secs();
    // The stream's head waits for the first piece of text. Until then a failure can still be
    // answered with its own HTTP status.
    bool head = false;
    auto on_text = [&](const std::string& piece) {
        if (!head) {
            head = true;
            (void)call.wire.event_stream_head();
        }
        // The id is asked for again with each piece, and "pending" stands in while the backend has
        // none to give.
        const std::string id = backend.current_completion_id().value_or("pending");
        // The result of the write goes back to the backend, which learns from false that the
        // client did not get the piece.
        return call.wire.data_frame(
            body_text(chunk(model, created, id, {{"content", piece}, {"role", "assistant"}}, nullptr)));
    };
    auto outcome = backend.stream(request, on_text);
    if (outcome) {
        note_outcome(std::nullopt);
        // An answer that ended without any text never ran the callback, so the head is still owed
        // before the closing frames.
        if (!head) (void)call.wire.event_stream_head();
        // The closing chunk takes its id from the outcome and is the one chunk that carries the
        // finish word and the usage.
        json::Value last = chunk(model, created, outcome->id, json::Value::object(), finish_word(*outcome));
        add_usage(last, *outcome);
        (void)call.wire.data_frame(body_text(last));
        (void)call.wire.data_frame("[DONE]");
    } else {
        auto error = model_unavailable(outcome.error(), model);
        note_outcome(error);
        // With the head already sent the status can no longer change, so the error travels as a
        // frame, followed by the same [DONE] that ends a good stream.
        if (head) {
            (void)call.wire.data_frame(body_text(error_json(error.type, error.message)));
            (void)call.wire.data_frame("[DONE]");
        } else {
            (void)send_json_error(call.wire, error.status, error.type, error.message);
        }
    }
    // Reached after success and failure alike, once the last frame or the error has been written.
    close_row(call, *row);
}

}  // namespace tolvar::local_api
