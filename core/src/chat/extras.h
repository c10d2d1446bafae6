// chat::extras: reading the small answers of helper completions.
//
// One rule: a model's answer is untrusted text; each reader takes what it
// can use and never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::chat::extras {

// At most three questions: the strings of a JSON object's "questions", or
// else the answer's lines; each trimmed, without a leading "1." / "2)" /
// "3:" and surrounding quote marks, blank ones skipped.
std::vector<std::string> parse_follow_ups(std::string_view answer);

// The questions without any that only repeat one of `said` (the reply, the
// person's question): the same words whatever their case, white space at
// the ends and closing marks.
std::vector<std::string> drop_repeats(std::vector<std::string> questions, const std::vector<std::string_view>& said);

// The string member "summary" of the answer's JSON object (inside a code
// fence or not), cut as cut_summary does; nothing when the answer is no
// such object (a cut one included).
std::optional<std::string> parse_summary(std::string_view answer);

// The same object cut off at the answer's limit before it closed, read as
// far as it was written and ended with "…"; nothing when what was written
// is not the start of such an object.
std::optional<std::string> parse_cut_summary(std::string_view answer);

// Trimmed; beyond 1,200 characters, the first 1,199 cut back to their last
// white space (unless they have none) and trimmed again.
std::string cut_summary(std::string_view text);

// At most five steps: those after a "Plan:" header, or else every line
// that carries a short list number.
std::vector<std::string> parse_research_plan(std::string_view answer);

// The trimmed, non-empty text after a one- or two-digit number and ".",
// ")" or ":" at the very start of the line.
std::optional<std::string> numbered_item(std::string_view line);

}  // namespace tolvar::chat::extras
