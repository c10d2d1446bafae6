// chat::extras: reading the small answers of helper completions.
//
// One rule: a model's answer is untrusted text; each reader takes what it
// can use and never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvar::chat::extras {

// At most three questions: the strings of a JSON object's "questions", or
// else the answer's lines; each trimmed, without a leading "1." / "2)" /
// "3:" and surrounding quote marks, blank ones skipped.
std::vector<std::string> parse_follow_ups(std::string_view answer);

}  // namespace tolvar::chat::extras
