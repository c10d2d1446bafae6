#include "chat/tool_turn/repair.h"

#include <fmt/format.h>

#include <algorithm>

#include "utf8.h"

namespace tolvar::chat::tool_turn {

namespace {

constexpr std::uint32_t repair_tokens = 512;

bool arguments_fit(const tools::ToolSpec& spec, const json::Value& arguments) {
    return tools::check_arguments(spec, arguments).has_value();
}

// Models wrap JSON in a code fence however they are asked.
std::string_view without_fence(std::string_view text) {
    constexpr std::string_view fence = "```";
    text = utf8::trim(text);
    if (text.starts_with("```json")) text.remove_prefix(7);
    else if (text.starts_with(fence)) text.remove_prefix(fence.size());
    text = utf8::trim(text);
    if (text.ends_with(fence)) {
        text.remove_suffix(fence.size());
        text = utf8::trim(text);
    }
    return text;
}

}  // namespace

std::optional<tools::ToolSpec> find_tool(const TurnTools& turn, std::string_view name) {
    if (std::ranges::find(turn.offered.names, name) == turn.offered.names.end()) return std::nullopt;
    const tools::ToolPtr* tool = turn.registry.find(name);
    if (!tool || !*tool) return std::nullopt;
    return (*tool)->spec();
}

std::optional<std::string> repair_arguments(providers::ChatProvider& provider, const tools::ToolSpec& spec,
                                            const providers::ToolCall& call, std::string_view model,
                                            std::string_view person, const service::StopToken& stop) {
    const std::string_view written = utf8::trim(call.arguments);
    if (written.empty()) {
        if (arguments_fit(spec, json::Value::object())) return std::nullopt;
    } else if (auto parsed = json::parse(written); parsed && arguments_fit(spec, *parsed)) {
        return std::nullopt;
    }
    if (!spec.parameters.is_object()) return std::nullopt;
    const auto type = spec.parameters.find("type");
    if (type == spec.parameters.end() || *type != "object") return std::nullopt;

    const std::string_view asked = utf8::trim(person);
    providers::ChatRequest request;
    request.model = std::string(model);
    request.messages.push_back(providers::ChatMessage::make(
        providers::Role::system,
        fmt::format("You fix one tool call. Answer with only the arguments object for the tool `{}` ({}), as JSON "
                    "that matches its schema. Write nothing else.",
                    spec.name, spec.title)));
    request.messages.push_back(providers::ChatMessage::make(
        providers::Role::user, fmt::format("The person asked:\n{}\n\nThe tool call's arguments were not valid:\n{}",
                                           asked.empty() ? std::string_view("(no earlier message)") : asked, written)));
    request.temperature = 0.0F;
    request.max_tokens = repair_tokens;
    request.response_schema = spec.parameters;
    providers::CollectingSink sink;
    auto outcome = provider.stream(std::move(request), sink, stop);
    if (!outcome || utf8::trim(outcome->text).empty()) return std::nullopt;
    auto repaired = json::parse(without_fence(outcome->text));
    if (!repaired || !arguments_fit(spec, *repaired)) return std::nullopt;
    return json::dump(*repaired);
}

}  // namespace tolvar::chat::tool_turn
