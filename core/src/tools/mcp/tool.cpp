#include "tools/mcp/tool.h"

#include <fmt/format.h>

#include <set>

#include "tools/untrusted.h"
#include "utf8.h"

namespace tolvar::tools::mcp {

namespace {

constexpr std::string_view schema_types[] = {"null", "array", "string", "number", "object", "integer", "boolean"};

bool is_type_name(const json::Value& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return std::find(std::begin(schema_types), std::end(schema_types), s) != std::end(schema_types);
}

bool usable_type(const json::Value& type) {
    if (type.is_string()) return is_type_name(type);
    if (!type.is_array()) return false;
    for (const auto& t : type)
        if (!is_type_name(t)) return false;
    return true;
}

bool blank(std::string_view text) { return utf8::trim(text).empty(); }

std::string prefix_of(std::string_view id) {
    std::string out;
    for (char c : id) {
        if (out.size() == 8) break;
        if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    }
    return out;
}

}  // namespace

std::string token_item(std::string_view server_id) { return fmt::format("provider-key:mcp-{}", server_id); }

ServerHandle::ServerHandle(std::string id, std::string name, std::string url, bool has_token,
                           secrets::SharedSecretStore secrets, McpClient client)
    : id_(std::move(id)),
      name_(std::move(name)),
      url_(std::move(url)),
      has_token_(has_token),
      secrets_(std::move(secrets)),
      client_(std::move(client)) {}

McpResult<McpTarget> ServerHandle::target() const {
    McpTarget target{name_, url_, std::nullopt};
    if (!has_token_) return target;
    auto read = secrets_ ? secrets_->get(token_item(id_)) : secrets::SecretResult<std::optional<std::string>>();
    if (!secrets_ || !read || !*read || (*read)->empty())
        return std::unexpected(McpError(McpError::Kind::Failed, std::string(token_unreadable)));
    target.token = std::move(**read);
    return target;
}

McpResult<CallOutput> ServerHandle::call(std::string_view tool, const json::Value& arguments) const {
    auto target = this->target();
    if (!target) return std::unexpected(target.error());
    for (int attempt = 0; attempt < 2; ++attempt) {
        McpSession session;
        bool made = false;
        {
            std::lock_guard lock(session_lock_);
            if (!session_ || attempt == 1) {
                auto connected = client_.connect(*target);
                if (!connected) return std::unexpected(connected.error());
                session_ = *connected;
                made = true;
            }
            session = *session_;
        }
        auto answer = client_.call_tool(*target, session, tool, arguments, made);
        if (!answer && answer.error().kind() == McpError::Kind::SessionEnded && attempt == 0) continue;
        return answer;
    }
    return std::unexpected(McpError(McpError::Kind::SessionEnded));
}

std::string McpTool::describe(const json::Value& arguments) const {
    return untrusted::one_line(fmt::format("Ask {} to run {} with {}", handle_->name(),
                                           untrusted::one_line(tool_name_, 60), json::dump(arguments)),
                               200);
}

RunResult McpTool::run(const CallContext&, const json::Value& arguments) const {
    auto answer = handle_->call(tool_name_, arguments);
    if (!answer) return std::unexpected(answer.error().reason());
    if (answer->is_error) {
        if (blank(answer->text)) return std::unexpected(std::string("the server reported that the tool failed"));
        return std::unexpected("the server reported an error: " + untrusted::one_line(answer->text, 160));
    }
    std::size_t chars = utf8::is_valid(answer->text) ? utf8::char_count(answer->text) : answer->text.size();
    return ToolOutput{answer->text,
                      fmt::format("{} answered ({} characters)", untrusted::one_line(handle_->name(), 60), chars)};
}

std::string clean_name(std::string_view remote) {
    std::string out;
    for (unsigned char c : remote) {
        if (c >= 0x80 && (c & 0xC0) == 0x80) continue;  // a character's later bytes
        if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += static_cast<char>(c);
        else if (out.empty() || out.back() != '_') out += '_';
    }
    auto first = out.find_first_not_of('_');
    if (first == std::string::npos) return {};
    auto last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

json::Value clean_schema(const json::Value& input_schema) {
    json::Value schema = input_schema.is_object() ? input_schema : json::Value::object();
    schema["type"] = "object";
    json::Value properties = json::Value::object();
    if (auto it = schema.find("properties"); it != schema.end()) {
        if (it->is_object()) properties = *it;
        schema.erase(it);
    }
    for (auto& [key, value] : properties.items()) {
        if (!value.is_object()) {
            value = json::Value::object();
            continue;
        }
        if (auto t = value.find("type"); t != value.end() && !usable_type(*t)) value.erase(t);
    }
    json::Value required = json::Value::array();
    if (auto it = schema.find("required"); it != schema.end()) {
        if (it->is_array())
            for (const auto& r : *it)
                if (r.is_string() && properties.contains(r.get<std::string>())) required.push_back(r);
        schema.erase(it);
    }
    if (!required.empty()) schema["required"] = std::move(required);
    schema["properties"] = std::move(properties);
    return schema;
}

std::vector<ToolPtr> build_tools(const SharedServerHandle& handle, const std::vector<RemoteTool>& remote) {
    std::vector<ToolPtr> out;
    const std::string prefix = prefix_of(handle->id());
    std::set<std::string> given;
    for (const auto& tool : remote) {
        std::string cleaned = clean_name(tool.name);
        if (cleaned.empty()) continue;
        std::string base = ("mcp_" + prefix + "_" + cleaned).substr(0, 61);
        std::string name = base;
        for (int n = 2; given.contains(name); ++n) name = base + "_" + std::to_string(n);
        json::Value parameters = clean_schema(tool.input_schema);
        if (json::dump(parameters).size() > most_schema_bytes) continue;
        std::string shown = tool.title && !blank(*tool.title) ? *tool.title : tool.name;
        std::string title = untrusted::one_line(handle->name() + ": " + shown, 78);
        std::string description = tool.description ? untrusted::one_line(*tool.description, 1022) : std::string();
        if (description.empty())
            description = fmt::format("A tool of the server {}.", untrusted::one_line(handle->name(), 60));
        ToolSpec spec{ToolSource::mcp(handle->id()),
                      name,
                      std::move(title),
                      std::move(description),
                      {Platform::mac, Platform::windows, Platform::linux_},
                      std::move(parameters),
                      Effect::write};
        if (!check(spec)) continue;
        given.insert(name);
        out.push_back(std::make_shared<McpTool>(std::move(spec), tool.name, handle));
    }
    return out;
}

}  // namespace tolvar::tools::mcp
