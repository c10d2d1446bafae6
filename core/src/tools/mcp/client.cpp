#include "tools/mcp/client.h"

#include <fmt/format.h>

#include "privacy/outbound_mask.h"
#include "settings/view.h"
#include "tools/untrusted.h"
#include "utf8.h"

namespace tolvar::tools::mcp {

namespace {

using egress::FetchError;
using egress::req::McpStep;
using Kind = McpError::Kind;

constexpr std::string_view not_a_server = "The address answered, but not as a tool server.";
constexpr std::string_view unreadable_list = "The server's list of tools could not be read.";
constexpr std::string_view unreadable_answer = "The tool's answer could not be read.";
constexpr std::string_view no_answer = "The server did not answer the request.";
constexpr std::string_view not_reached = "The server could not be reached.";

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

McpError from_fetch(FetchError error) {
    switch (error) {
        case FetchError::OffCatalogueId:
        case FetchError::NonHttpsUrl:
        case FetchError::HostNotAllowed:
        case FetchError::ProviderHost:
        case FetchError::NotLocalAddress:
        case FetchError::NameResolvesPublic:
        case FetchError::CrossHostRedirect: return Kind::BadAddress;
        case FetchError::TimedOut: return Kind::TimedOut;
        case FetchError::Unreachable: return Kind::Unreachable;
        case FetchError::Blocked: return Kind::Blocked;
        case FetchError::Declined: return Kind::Declined;
        case FetchError::Expired: return Kind::QuestionTimedOut;
        case FetchError::LedgerUnwritable: return Kind::NotRecorded;
        default: return McpError(Kind::Failed, "The connection to the server failed.");
    }
}

// The messages of an event stream: each event's data lines joined and parsed.
std::vector<json::Value> stream_messages(std::string_view body) {
    std::vector<json::Value> out;
    std::vector<std::string> data;
    auto end_event = [&] {
        if (data.empty()) return;
        std::string joined;
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (i) joined += '\n';
            joined += data[i];
        }
        data.clear();
        if (auto parsed = json::parse(joined)) out.push_back(std::move(*parsed));
    };
    while (!body.empty()) {
        auto nl = body.find('\n');
        std::string_view line = body.substr(0, nl);
        body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            end_event();
        } else if (line.starts_with("data:")) {
            line.remove_prefix(5);
            if (line.starts_with(' ')) line.remove_prefix(1);
            data.emplace_back(line);
        }
    }
    end_event();
    return out;
}

bool id_is(const json::Value& message, std::int64_t id) {
    auto it = message.find("id");
    if (it == message.end()) return false;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() == static_cast<std::uint64_t>(id);
    if (it->is_number_integer()) return it->get<std::int64_t>() == id;
    return false;
}

const json::Value* member(const json::Value& object, std::string_view name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Absent or null; else it must be a string.
bool optional_text(const json::Value& object, std::string_view name, std::optional<std::string>& out) {
    const json::Value* v = member(object, name);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

json::Value request(std::int64_t id, std::string_view method, json::Value params) {
    return json::Value{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

}  // namespace

std::string_view word(ServerHealth health) {
    switch (health) {
        case ServerHealth::unchecked: return "unchecked";
        case ServerHealth::ok: return "ok";
        case ServerHealth::unreachable: return "unreachable";
        case ServerHealth::sign_in_failed: return "sign_in_failed";
        case ServerHealth::not_mcp: return "not_mcp";
    }
    return "unchecked";
}

ServerHealth health_from_word(std::string_view text) {
    if (text == "ok") return ServerHealth::ok;
    if (text == "unreachable") return ServerHealth::unreachable;
    if (text == "sign_in_failed") return ServerHealth::sign_in_failed;
    if (text == "not_mcp") return ServerHealth::not_mcp;
    return ServerHealth::unchecked;
}

json::Value to_json(const RemoteTool& tool) {
    json::Value out = json::Value::object();
    out["name"] = tool.name;
    out["title"] = tool.title ? json::Value(*tool.title) : json::Value(nullptr);
    out["description"] = tool.description ? json::Value(*tool.description) : json::Value(nullptr);
    out["inputSchema"] = tool.input_schema;
    return out;
}

json::Value to_json(const std::vector<RemoteTool>& tools) {
    json::Value out = json::Value::array();
    for (const auto& t : tools) out.push_back(to_json(t));
    return out;
}

json::Parsed<std::vector<RemoteTool>> read_tools(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_array()) return std::unexpected(json::invalid_type(*doc, "a sequence"));
    std::vector<RemoteTool> out;
    for (const auto& v : *doc) {
        if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct RemoteTool"));
        RemoteTool tool;
        auto name = json::required_string(v, "name");
        if (!name) return std::unexpected(name.error());
        tool.name = *name;
        auto schema = json::required_member(v, "inputSchema");
        if (!schema) return std::unexpected(schema.error());
        tool.input_schema = **schema;
        auto title = json::optional_string(v, "title");
        if (!title) return std::unexpected(title.error());
        tool.title = *title;
        auto description = json::optional_string(v, "description");
        if (!description) return std::unexpected(description.error());
        tool.description = *description;
        out.push_back(std::move(tool));
    }
    return out;
}

std::string McpError::reason() const {
    switch (kind_) {
        case Kind::Blocked: return "connections are blocked";
        case Kind::Declined: return "you declined the connection";
        case Kind::QuestionTimedOut: return "the connection question timed out";
        case Kind::NotRecorded: return "the connection could not be recorded";
        case Kind::BadAddress: return "the server's address cannot be used";
        case Kind::Unreachable: return "the server could not be reached";
        case Kind::TimedOut: return "the server took too long to answer";
        case Kind::SignInRefused: return "the server did not accept the sign-in token";
        case Kind::NotMcp:
        case Kind::Failed: return message_;
        case Kind::TooLarge: return "the server's answer was too large";
        case Kind::SessionEnded: return "the server ended the session";
    }
    return message_;
}

std::pair<ServerHealth, std::string> McpError::health() const {
    switch (kind_) {
        case Kind::TimedOut: return {ServerHealth::unreachable, "The server took too long to answer."};
        case Kind::SignInRefused: return {ServerHealth::sign_in_failed, "The server did not accept the sign-in token."};
        case Kind::NotMcp: return {ServerHealth::not_mcp, message_};
        case Kind::Failed: return {ServerHealth::unreachable, message_};
        case Kind::TooLarge: return {ServerHealth::not_mcp, "The server's answer was too large to read."};
        case Kind::SessionEnded:
            return {ServerHealth::unreachable, "The server ended the session; it will connect again."};
        default: return {ServerHealth::unreachable, std::string(not_reached)};
    }
}

std::optional<CoreError> McpError::as_core() const {
    switch (kind_) {
        case Kind::Blocked: return CoreError(errors::NetworkBlocked{});
        case Kind::Declined: return CoreError(errors::ConsentDeclined{});
        case Kind::QuestionTimedOut: return CoreError(errors::ConsentExpired{});
        case Kind::NotRecorded: return CoreError(errors::NetworkLedgerUnwritable{});
        case Kind::BadAddress: return CoreError::invalid_setting("url", "that address cannot be used for a tool server");
        default: return std::nullopt;
    }
}

egress::Fetched<> Collect::chunk(std::string_view bytes) {
    if (body.size() + bytes.size() > most_answer_bytes) {
        over_limit = true;
        return std::unexpected(FetchError::Stopped);
    }
    body.append(bytes);
    return {};
}

egress::Fetched<> Collect::status(std::uint16_t value, std::optional<std::uint64_t>) {
    code = value;
    return {};
}

egress::Fetched<> Collect::headers(const std::optional<std::string>& type, const std::optional<std::string>& session) {
    content_type = type;
    session_id = session;
    return {};
}

McpResult<json::Value> read_reply(const Reply& reply, std::int64_t id) {
    std::vector<json::Value> messages;
    if (reply.content_type && lower(*reply.content_type).find("text/event-stream") != std::string::npos) {
        messages = stream_messages(reply.body);
    } else {
        auto doc = json::parse(reply.body);
        if (!doc) return std::unexpected(McpError(Kind::NotMcp, std::string(not_a_server)));
        if (doc->is_array()) {
            for (auto& m : *doc) messages.push_back(std::move(m));
        } else {
            messages.push_back(std::move(*doc));
        }
    }
    for (const auto& m : messages) {
        if (!m.is_object() || !id_is(m, id)) continue;
        const json::Value* error = member(m, "error");
        const json::Value* result = member(m, "result");
        if (!error && !result) continue;
        if (error) {
            std::string text = "the server reported an error";
            if (error->is_object()) {
                const json::Value* message = member(*error, "message");
                if (message && message->is_string()) text = message->get<std::string>();
            }
            return std::unexpected(
                McpError(Kind::Failed, "The server reported an error: " + untrusted::one_line(text, 160)));
        }
        return *result;
    }
    return std::unexpected(McpError(Kind::NotMcp, std::string(no_answer)));
}

McpResult<Reply> McpClient::post(const McpTarget& target, const json::Value& message, const Post& how) const {
    egress::req::Mcp call;
    call.label = target.name;
    call.url = target.url;
    call.body = json::dump(json::sorted_members(message));
    if (target.token) call.authorization = "Bearer " + *target.token;
    if (how.session) {
        call.session_id = how.session->session_id;
        call.protocol_version = how.session->protocol_version;
    }
    call.connect_timeout = connect_limit;
    call.response_timeout = how.step == McpStep::tool_call ? call_answer_limit : answer_limit;
    call.read_timeout = read_limit;
    call.total_timeout = how.step == McpStep::tool_call ? whole_call_limit : whole_answer_limit;
    call.masked_items = how.masked_items;
    call.unmasked = how.unmasked;
    call.step = how.step;
    Collect sink;
    egress::Request req(std::move(call));
    auto done = how.again ? transport_->fetch_again(req, std::nullopt, sink) : transport_->fetch(req, std::nullopt, sink);
    if (sink.over_limit) return std::unexpected(McpError(Kind::TooLarge));
    if (!done) return std::unexpected(from_fetch(done.error()));
    const int status = sink.code.value_or(0);
    if (status >= 200 && status <= 299) return Reply{utf8::lossy(sink.body), sink.content_type, sink.session_id};
    if (status == 401 || status == 403) return std::unexpected(McpError(Kind::SignInRefused));
    if (status == 404) {
        if (how.session && how.session->session_id) return std::unexpected(McpError(Kind::SessionEnded));
        return std::unexpected(McpError(Kind::NotMcp, "Nothing answers at that address."));
    }
    if (status == 405 || status == 406 || status == 415)
        return std::unexpected(McpError(Kind::NotMcp, "That address does not speak the tool-server protocol."));
    if (status == 408 || status == 429 || (status >= 500 && status <= 599))
        return std::unexpected(McpError(Kind::Failed, fmt::format("The server answered with an error ({}).", status)));
    return std::unexpected(
        McpError(Kind::NotMcp, fmt::format("The server answered in a way that cannot be used ({}).", status)));
}

McpResult<McpSession> McpClient::connect(const McpTarget& target) const {
    json::Value params{{"capabilities", json::Value::object()},
                       {"clientInfo", {{"name", "Tolvar"}, {"version", "0.1.0"}}},
                       {"protocolVersion", protocol_version}};
    auto reply = post(target, request(1, "initialize", std::move(params)), Post{});
    if (!reply) return std::unexpected(reply.error());
    auto result = read_reply(*reply, 1);
    if (!result) return std::unexpected(result.error());
    const json::Value* version = result->is_object() ? member(*result, "protocolVersion") : nullptr;
    if (!version || !version->is_string()) return std::unexpected(McpError(Kind::NotMcp, std::string(not_a_server)));
    McpSession session{version->get<std::string>(), reply->session_id};
    json::Value note{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    auto noted = post(target, note, Post{.session = &session, .step = McpStep::connect, .again = true});
    if (!noted) return std::unexpected(noted.error());
    return session;
}

McpResult<std::vector<RemoteTool>> McpClient::list_tools(const McpTarget& target, const McpSession& session,
                                                         bool again) const {
    std::vector<RemoteTool> held;
    std::optional<std::string> cursor;
    for (int k = 0; k < most_pages; ++k) {
        json::Value params = json::Value::object();
        if (cursor) params["cursor"] = *cursor;
        const std::int64_t id = k + 2;
        auto reply = post(target, request(id, "tools/list", std::move(params)),
                          Post{.session = &session, .step = McpStep::tool_list, .again = again || k > 0});
        if (!reply) return std::unexpected(reply.error());
        auto result = read_reply(*reply, id);
        if (!result) return std::unexpected(result.error());
        const McpError unreadable(Kind::NotMcp, std::string(unreadable_list));
        if (!result->is_object()) return std::unexpected(unreadable);
        const json::Value* tools = member(*result, "tools");
        if (!tools || !tools->is_array()) return std::unexpected(unreadable);
        std::optional<std::string> next;
        if (!optional_text(*result, "nextCursor", next)) return std::unexpected(unreadable);
        for (const auto& t : *tools) {
            if (!t.is_object()) return std::unexpected(unreadable);
            const json::Value* name = member(t, "name");
            const json::Value* schema = member(t, "inputSchema");
            if (!name || !name->is_string() || !schema || !schema->is_object()) return std::unexpected(unreadable);
            RemoteTool tool{name->get<std::string>(), std::nullopt, std::nullopt, *schema};
            if (!optional_text(t, "title", tool.title) || !optional_text(t, "description", tool.description))
                return std::unexpected(unreadable);
            if (held.size() < most_tools) held.push_back(std::move(tool));
        }
        if (!next || next->empty() || held.size() >= most_tools) break;
        cursor = std::move(next);
    }
    return held;
}

McpResult<CallOutput> McpClient::call_tool(const McpTarget& target, const McpSession& session, std::string_view name,
                                           const json::Value& arguments, bool again) const {
    const bool unmasked = settings::SEND_UNMASKED.load(std::memory_order_relaxed);
    std::optional<outbound_mask::OutboundMask> mask;
    json::Value sent = arguments;
    std::uint32_t masked_items = 0;
    if (!unmasked) {
        mask = outbound_mask::OutboundMask::with_names(outbound_mask::known_names());
        sent = mask->mask_json(arguments);
        masked_items = static_cast<std::uint32_t>(mask->entries().size());
    }
    json::Value params{{"arguments", std::move(sent)}, {"name", name}};
    auto reply = post(target, request(100, "tools/call", std::move(params)),
                      Post{.session = &session, .step = McpStep::tool_call, .again = again,
                           .masked_items = masked_items, .unmasked = unmasked});
    if (!reply) return std::unexpected(reply.error());
    auto result = read_reply(*reply, 100);
    if (!result) return std::unexpected(result.error());
    const McpError unreadable(Kind::NotMcp, std::string(unreadable_answer));
    if (!result->is_object()) return std::unexpected(unreadable);
    CallOutput out;
    if (const json::Value* flag = member(*result, "isError"); flag && !flag->is_null()) {
        if (!flag->is_boolean()) return std::unexpected(unreadable);
        out.is_error = flag->get<bool>();
    }
    std::vector<std::string> pieces;
    const json::Value* content = member(*result, "content");
    if (content && !content->is_null()) {
        if (!content->is_array()) return std::unexpected(unreadable);
        for (const auto& block : *content) {
            if (!block.is_object()) return std::unexpected(unreadable);
            const json::Value* type = member(block, "type");
            if (!type || !type->is_string()) return std::unexpected(unreadable);
            if (type->get<std::string>() == "text") {
                const json::Value* text = member(block, "text");
                if (!text || !text->is_string()) return std::unexpected(unreadable);
                pieces.push_back(text->get<std::string>());
            } else {
                pieces.emplace_back(not_text_line);
            }
        }
    }
    if (pieces.empty() && (!content || content->is_null() || content->empty())) {
        if (const json::Value* structured = member(*result, "structuredContent"); structured && !structured->is_null())
            pieces.push_back(json::dump(*structured));
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) out.text += '\n';
        out.text += pieces[i];
    }
    if (mask) out.text = mask->unmask(out.text);
    return out;
}

}  // namespace tolvar::tools::mcp
