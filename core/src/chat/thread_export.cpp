// The two saved forms of a chat. The JSON keeps everything stored about the
// thread and its messages, so its writer must never stop on a stored text:
// invalid UTF-8 is written as U+FFFD rather than failing the export.
#include <fmt/format.h>

#include "chat/message_store.h"
#include "chat/thread_store.h"
#include "utf8.h"

namespace tolvar::chat {

namespace {

// The text without the white space at its end.
std::string_view trim_end(std::string_view text) {
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = utf8::next_lossy(text, at);
        if (!utf8::is_white_space(c)) end = at;
    }
    return text.substr(0, end);
}

std::string label(const Message& m, const ThreadStore::ModelNamer& name_of) {
    switch (m.role) {
        case Role::system: return "System";
        case Role::user: return "You";
        case Role::tool: return "Tool";
        case Role::assistant: break;
    }
    if (!m.model_ref) return "Assistant";
    const std::string_view ref = *m.model_ref;
    if (ref.starts_with("local/") && name_of)
        if (auto name = name_of(ref.substr(6)); name && !name->empty()) return fmt::format("Assistant ({})", *name);
    if (!ref.starts_with("cloud:")) return fmt::format("Assistant ({})", ref);
    const std::string_view rest = ref.substr(6);
    const auto slash = rest.find('/');
    const std::string_view server = rest.substr(0, slash);
    const std::string_view model = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return fmt::format("Assistant (cloud: {}, {})", m.model_label ? std::string_view(*m.model_label) : server, model);
}

}  // namespace

Result<std::string> ThreadStore::export_json(std::string_view thread_id) {
    const Thread thread = TRY(get(thread_id));
    const std::vector<Message> messages = TRY(MessageStore(conn_).all(thread_id));
    json::Value out = json::Value::object();
    out["format"] = "tolvar-chat-export";
    json::Value list = json::Value::array();
    for (const auto& m : messages) list.push_back(to_json(m));
    out["messages"] = std::move(list);
    out["thread"] = to_json(thread);
    out["version"] = 1;
    return json::sorted_members(out).dump(2, ' ', false, json::Value::error_handler_t::replace);
}

Result<std::string> ThreadStore::export_markdown(std::string_view thread_id, const ModelNamer& name_of) {
    const Thread thread = TRY(get(thread_id));
    const std::vector<Message> branch = TRY(MessageStore(conn_).active_path(thread_id));
    const std::string_view title = utf8::trim(thread.title);
    std::string out = fmt::format("# {}\n", title.empty() ? std::string_view("Untitled chat") : title);
    for (const auto& m : branch) out += fmt::format("\n## {}\n\n{}\n", label(m, name_of), trim_end(m.content));
    return out;
}

}  // namespace tolvar::chat
