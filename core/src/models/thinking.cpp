#include "models/thinking.h"

#include <algorithm>

#include "models/catalogue.h"
#include "models/text.h"
#include "utf8.h"

namespace tolvar::models::thinking {

namespace {

using text::lower;

bool equals_blind(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

const ModelRow* reasoning_row(std::string_view id) {
    const ModelRow* row = catalogue::find(id);
    return row && row->capabilities.reasoning ? row : nullptr;
}

template <class Map>
auto choice(const Map& map, std::string_view id) -> std::optional<typename Map::mapped_type> {
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

bool thinking_on(std::string_view id, const ThinkingChoices& thinking, bool on_by_default) {
    const auto chosen = choice(thinking, id);
    return chosen ? *chosen : on_by_default;
}

std::string trim_end(std::string_view text) {
    if (!utf8::is_valid(text)) return std::string(text);
    const std::string_view trimmed = utf8::trim(text);
    if (trimmed.empty()) return "";
    // Keep leading white space: only the end is trimmed.
    return std::string(text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size()));
}

}  // namespace

std::uint32_t budget_of(ReasoningEffort effort) {
    switch (effort) {
        case ReasoningEffort::off: return 0;
        case ReasoningEffort::low: return 1024;
        case ReasoningEffort::medium: return 4096;
        case ReasoningEffort::high: return 8192;
    }
    return 0;
}

std::optional<ThinkingSwitch> switch_for(std::string_view model_id) {
    const ModelRow* row = catalogue::find(model_id);
    if (!row || !row->capabilities.reasoning || !row->capabilities.thinking_switch) return std::nullopt;
    const std::string& family = row->family;
    if (family.size() == 7 && (equals_blind(family, "gemma 4") || equals_blind(family, "qwen3.5") || equals_blind(family, "smollm3"))) {
        return ThinkingSwitch::Template;
    }
    return ThinkingSwitch::Marks;
}

ThinkingMode template_mode(std::string_view model_id, const std::optional<DetectedCapabilities>& capabilities) {
    if (!capabilities) {
        if (!reasoning_row(model_id)) return NoThinking{};
        if (auto kind = switch_for(model_id)) return Switch{*kind};
        return AlwaysThinks{};
    }
    if (!capabilities->reasoning && capabilities->reasoning_effort_levels.empty() && !reasoning_row(model_id)) return NoThinking{};
    if (!capabilities->reasoning_effort_levels.empty()) return NamedLevels{capabilities->reasoning_effort_levels};
    if (auto kind = switch_for(model_id)) return Switch{*kind};
    if (capabilities->thinking_switch) return Switch{ThinkingSwitch::Template};
    return AlwaysThinks{};
}

std::optional<std::uint32_t> budget_for(std::string_view model_id, const EffortChoices& effort, const ThinkingChoices& thinking,
                                        bool on_by_default) {
    if (!reasoning_row(model_id)) return std::nullopt;
    const auto chosen_thinking = choice(thinking, model_id);
    const auto chosen_effort = choice(effort, model_id);
    if (chosen_thinking == false) return 0;
    if (chosen_effort == ReasoningEffort::off) return 0;
    if (!switch_for(model_id)) return chosen_effort ? budget_of(*chosen_effort) : 0;
    if (!thinking_on(model_id, thinking, on_by_default)) return 0;
    return budget_of(chosen_effort.value_or(ReasoningEffort::medium));
}

ThinkingPlan adapt_for_capabilities(std::string_view model_id, const DetectedCapabilities& capabilities,
                                    const EffortChoices& effort, const ThinkingChoices& thinking, bool on_by_default) {
    const ThinkingMode mode = template_mode(model_id, capabilities);
    if (std::holds_alternative<NoThinking>(mode)) return {};
    const auto chosen_thinking = choice(thinking, model_id);
    const auto chosen_effort = choice(effort, model_id);
    auto off_plan = [&]() -> ThinkingPlan {
        if (auto named = std::get_if<NamedLevels>(&mode)) return {map_named_effort(ReasoningEffort::off, named->levels), 0};
        return {std::nullopt, 0};
    };
    if (chosen_thinking == false || chosen_effort == ReasoningEffort::off) return off_plan();
    if (auto named = std::get_if<NamedLevels>(&mode)) {
        const bool on = chosen_thinking.value_or(on_by_default) || (!chosen_thinking && chosen_effort.has_value());
        if (!on) return off_plan();
        const ReasoningEffort e = chosen_effort.value_or(ReasoningEffort::medium);
        return {map_named_effort(e, named->levels), budget_of(e)};
    }
    if (std::holds_alternative<Switch>(mode)) {
        if (!chosen_thinking.value_or(on_by_default)) return off_plan();
        return {std::nullopt, budget_of(chosen_effort.value_or(ReasoningEffort::medium))};
    }
    return {std::nullopt, chosen_effort ? budget_of(*chosen_effort) : 0};
}

bool is_off_word(std::string_view level) {
    for (std::string_view w : {"no", "off", "none", "false", "disabled"})
        if (equals_blind(level, w)) return true;
    return false;
}

std::optional<std::string> map_named_effort(ReasoningEffort effort, const std::vector<std::string>& levels) {
    if (levels.empty()) return std::nullopt;
    static const std::vector<std::string_view> words[] = {
        {"none", "off", "disabled", "no", "false"},
        {"low", "simple", "minimal", "fast", "light", "short", "easy", "medium", "moderate"},
        {"medium", "moderate", "normal", "default", "balanced", "standard", "low", "simple", "high", "hard"},
        {"high", "hard", "very_high", "xhigh", "max", "deep", "heavy", "complex", "medium", "low"}};
    for (std::string_view word : words[static_cast<std::size_t>(effort)])
        for (const auto& level : levels)
            if (equals_blind(level, word)) return level;
    std::vector<std::string> on_levels;
    for (const auto& level : levels)
        if (!is_off_word(level)) on_levels.push_back(level);
    if (on_levels.empty()) return std::nullopt;
    switch (effort) {
        case ReasoningEffort::off: return std::nullopt;
        case ReasoningEffort::low: return on_levels.front();
        case ReasoningEffort::medium: return on_levels[on_levels.size() / 2];
        case ReasoningEffort::high: return on_levels.back();
    }
    return std::nullopt;
}

void apply(std::string_view model_id, const ThinkingChoices& thinking, bool on_by_default,
           std::vector<providers::ChatMessage>& messages) {
    const auto kind = switch_for(model_id);
    if (!kind || *kind == ThinkingSwitch::Template) return;
    const bool on = thinking_on(model_id, thinking, on_by_default);
    std::string_view mark;
    if (on) {
        if (!choice(thinking, model_id)) return;
        mark = "/think";
    } else {
        mark = "/no_think";
    }
    auto last_user = std::find_if(messages.rbegin(), messages.rend(), [](const auto& m) { return m.role == providers::Role::user; });
    if (last_user == messages.rend()) return;
    last_user->content = trim_end(last_user->content) + " " + std::string(mark);
}

void apply_off(std::string_view model_id, std::vector<providers::ChatMessage>& messages) {
    ThinkingChoices off;
    off.emplace(std::string(model_id), false);
    apply(model_id, off, false, messages);
}

bool documents_effort_words(std::string_view model_name) {
    const std::string name = lower(model_name);
    for (std::string_view family : {"o1", "o3", "o4", "gpt-5"}) {
        if (name == family) return true;
        if (name.size() > family.size() && name.starts_with(family) && name[family.size()] == '-') return true;
    }
    return false;
}

std::optional<ReasoningEffort> cloud_effort_for(std::string_view model_name, const EffortChoices& effort,
                                                const ThinkingChoices& thinking) {
    if (!documents_effort_words(model_name)) return std::nullopt;
    const auto chosen_thinking = choice(thinking, model_name);
    const auto chosen_effort = choice(effort, model_name);
    if (chosen_thinking == false || chosen_effort == ReasoningEffort::off) return std::nullopt;
    if (chosen_thinking != true) return std::nullopt;
    return chosen_effort.value_or(ReasoningEffort::medium);
}

}  // namespace tolvar::models::thinking
