// What the chat capture asks of a text before it proposes a memory: whether
// the text asks for code, and whether it is nothing but filler.
//
// One rule: `has_substance` is true for filler (every word a stop, vague or
// opinion word), false for a text that says something or has no words.
//
// Least form: small fixed word lists, until the capture's own rules land
// behind these functions.
#pragma once

#include <string_view>

namespace tolvar::chat::capture {

// A request for a code block, or for a function, script or program.
bool asks_for_code(std::string_view text);
// True when the text has a word and every word is filler.
bool has_substance(std::string_view text);

}  // namespace tolvar::chat::capture
