// Agent mode's small readers: the plan the model writes before its first
// tool call, whether a model may run agent mode at all, and the clean form of
// one line of the assistant's own words.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "tools/marks.h"

namespace tolvar::chat::agent {

inline constexpr std::size_t max_plan_steps = 8;
inline constexpr std::size_t max_step_chars = 160;

// The text without control characters (below U+0020 and U+007F–U+009F);
// everything else, white space included, kept in order.
std::string clean_line(std::string_view text);

// The numbered steps after a "Plan…:" header line, at most eight of 160
// characters each; the first line that is not a step ends the plan.
std::vector<std::string> parse_plan(std::string_view answer);

// None when the model may run agent mode: a local model that passed the tool test.
std::optional<ToolRefusalCode> model_refusal(std::string_view provider_id, std::string_view model_id,
                                             const tools::ToolMarks* marks);

}  // namespace tolvar::chat::agent
