// Thinking controls: from the person's choices and a model's row or detected
// capabilities, whether thinking is on for one turn, the text mark that goes
// into the last user message, the reasoning budget and the model's own
// effort level name.
//
// Rule: pure functions; an unknown model changes nothing and gets no switch,
// no budget and no effort.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/capabilities.h"
#include "providers/types.h"
#include "settings/enums.h"

namespace tolvar::models::thinking {

using settings::ReasoningEffort;
using ThinkingChoices = std::map<std::string, bool, std::less<>>;
using EffortChoices = std::map<std::string, ReasoningEffort, std::less<>>;

enum class ThinkingSwitch : std::uint8_t { Marks, Template };

struct NoThinking { friend bool operator==(NoThinking, NoThinking) = default; };
struct NamedLevels { std::vector<std::string> levels; friend bool operator==(const NamedLevels&, const NamedLevels&) = default; };
struct Switch { ThinkingSwitch kind; friend bool operator==(Switch, Switch) = default; };
struct AlwaysThinks { friend bool operator==(AlwaysThinks, AlwaysThinks) = default; };
using ThinkingMode = std::variant<NoThinking, NamedLevels, Switch, AlwaysThinks>;

struct ThinkingPlan {
    std::optional<std::string> effort_level;
    std::optional<std::uint32_t> budget;
    friend bool operator==(const ThinkingPlan&, const ThinkingPlan&) = default;
};

// 0, 1024, 4096, 8192 for off, low, medium, high.
std::uint32_t budget_of(ReasoningEffort effort);

std::optional<ThinkingSwitch> switch_for(std::string_view model_id);
ThinkingMode template_mode(std::string_view model_id, const std::optional<DetectedCapabilities>& capabilities);
std::optional<std::uint32_t> budget_for(std::string_view model_id, const EffortChoices& effort, const ThinkingChoices& thinking,
                                        bool on_by_default);
ThinkingPlan adapt_for_capabilities(std::string_view model_id, const DetectedCapabilities& capabilities,
                                    const EffortChoices& effort, const ThinkingChoices& thinking, bool on_by_default);
std::optional<std::string> map_named_effort(ReasoningEffort effort, const std::vector<std::string>& levels);
bool is_off_word(std::string_view level);
void apply(std::string_view model_id, const ThinkingChoices& thinking, bool on_by_default,
           std::vector<providers::ChatMessage>& messages);
void apply_off(std::string_view model_id, std::vector<providers::ChatMessage>& messages);
bool documents_effort_words(std::string_view model_name);
std::optional<ReasoningEffort> cloud_effort_for(std::string_view model_name, const EffortChoices& effort,
                                                const ThinkingChoices& thinking);

}  // namespace tolvar::models::thinking
