// The built-in tool hand_off: in an agent task the local model may hand one
// step to another of the person's assistants. This module owns the tool's
// description, the readers of its two arguments, the lookup of the named
// assistant and the tools the handed step may use. Asking the person and
// running the step are the chat service's.
//
// One rule: the handed step never gets a tool the run in charge could not
// use already (the built-in assistant counts as allowed everything).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistants/records.h"
#include "json.h"
#include "tools/spec.h"

namespace tolvar::tools::handoff {

inline constexpr std::string_view tool_name = "hand_off";
inline constexpr std::size_t max_assistant_chars = 60;
inline constexpr std::size_t max_task_chars = 400;

// A write tool: every call is asked, and never for the whole chat.
ToolSpec spec();
// The request's "tools" entry, members in name order.
json::Value wire();

// The printable, trimmed name cut to 60 characters; none when absent, not a
// string or empty.
std::optional<std::string> assistant_of(const json::Value& arguments);
// The same for "task", cut to 400 characters; empty when absent.
std::string task_of(const json::Value& arguments);

// The first assistant, in list order, whose trimmed, lower-cased name equals
// the name's.
std::optional<assistants::Assistant> find(const std::vector<assistants::Assistant>& assistants,
                                          std::string_view name);

// The target's tools, in its order and without repeats, that the current
// assistant may also use; none current or the built-in one limits nothing.
std::vector<std::string> ceiling(const std::optional<assistants::Assistant>& current,
                                 const assistants::Assistant& target);

}  // namespace tolvar::tools::handoff
