// Text from outside the conversation (tool results, web pages) wrapped so
// the model reads it as data: a fixed first sentence, tool_output tags,
// tags inside the text defused, control characters dropped, length capped.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::tools::untrusted {

inline constexpr std::size_t max_output_chars = 8000;

std::string for_model(std::string_view tool_name, std::string_view output);

}  // namespace tolvar::tools::untrusted
