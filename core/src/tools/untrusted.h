// Text from outside the conversation (tool results, web pages) wrapped so
// the model reads it as data: a fixed first sentence, tool_output tags,
// tags inside the text defused, control characters dropped, length capped.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace tolvar::tools::untrusted {

inline constexpr std::size_t max_output_chars = 8000;

std::string for_model(std::string_view tool_name, std::string_view output);

// A text for_model made with its output cut to the first `keep` bytes (at a
// character's start) and a line saying the rest did not fit the model's
// window, still inside its tags; any other text is cut alike.
std::string cut_output(std::string_view wrapped, std::size_t keep);

// Controls and line separators to spaces, direction controls dropped,
// white-space runs to one space, at most `max` characters then "…".
std::string one_line(std::string_view text, std::size_t max);

// Why a call gave the model no output.
struct Denied {};
struct Note { std::string sentence; };      // a whole sentence from the caller
struct Unusable { std::string cause; };     // a refusal detail or a short cause
struct Failed { std::string error; };       // the tool's own error text
using NotRunReason = std::variant<Denied, Note, Unusable, Failed>;

// What the model reads in place of a call's output.
std::string not_run(std::string_view tool_name, const NotRunReason& reason);

}  // namespace tolvar::tools::untrusted
