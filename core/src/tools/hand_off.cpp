#include "tools/hand_off.h"

#include <algorithm>

#include "chat/agent.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::tools::handoff {

namespace {

std::optional<std::string> printable_member(const json::Value& arguments, std::string_view key, std::size_t max) {
    if (!arguments.is_object()) return std::nullopt;
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    const auto cleaned = chat::agent::clean_line(it->get_ref<const std::string&>());
    return std::string(utf8::first_chars(utf8::trim(cleaned), max));
}

bool holds(const std::vector<std::string>& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

}  // namespace

ToolSpec spec() {
    json::Value assistant{{"description", "The name of the person's assistant that should run this step."},
                          {"maxLength", max_assistant_chars},
                          {"type", "string"}};
    json::Value task{{"description", "The step to hand over, in a few words."},
                     {"maxLength", max_task_chars},
                     {"type", "string"}};
    json::Value parameters{{"additionalProperties", false},
                           {"properties", json::Value{{"assistant", std::move(assistant)}, {"task", std::move(task)}}},
                           {"required", json::Value::array({"assistant", "task"})},
                           {"type", "object"}};
    return ToolSpec{
        .source = ToolSource::built_in(),
        .name = std::string(tool_name),
        .title = "Hand a step to another assistant",
        .description = "Hand one step of this task to another of the person's assistants. Ask first; the person sees a "
                       "card naming the assistant. The step then runs with that assistant's instructions and only the "
                       "tools both assistants have on.",
        .platforms = {Platform::mac, Platform::windows, Platform::linux_, Platform::ios, Platform::android},
        .parameters = std::move(parameters),
        .effect = Effect::write,
    };
}

json::Value wire() {
    auto s = spec();
    json::Value function{{"description", s.description}, {"name", s.name}, {"parameters", s.parameters}};
    return json::Value{{"function", std::move(function)}, {"type", "function"}};
}

std::optional<std::string> assistant_of(const json::Value& arguments) {
    auto name = printable_member(arguments, "assistant", max_assistant_chars);
    if (!name || name->empty()) return std::nullopt;
    return name;
}

std::string task_of(const json::Value& arguments) {
    return printable_member(arguments, "task", max_task_chars).value_or(std::string());
}

std::optional<assistants::Assistant> find(const std::vector<assistants::Assistant>& assistants,
                                          std::string_view name) {
    const auto wanted = text::lower(utf8::trim(name));
    for (const auto& a : assistants)
        if (text::lower(utf8::trim(a.name)) == wanted) return a;
    return std::nullopt;
}

std::vector<std::string> ceiling(const std::optional<assistants::Assistant>& current,
                                 const assistants::Assistant& target) {
    std::vector<std::string> out;
    const bool unlimited = !current || current->builtin;
    for (const auto& name : target.tools_allowed) {
        if (holds(out, name)) continue;
        if (unlimited || holds(current->tools_allowed, name)) out.push_back(name);
    }
    return out;
}

}  // namespace tolvar::tools::handoff
