// chat::service writing requests: whether a message asks for a fresh piece
// of writing (a poem, a letter, a page) rather than about the person's
// documents, from its words alone; such a turn is given no document passages.
//
// One rule: a message with any Arabic-block character is judged by the
// Arabic rules, every other by the English ones, never both.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvar::chat::service {

bool is_writing_request(std::string_view text);
// A piece word ("poem", "page", …) directly followed by a linking word ("about", "for", …).
bool match_document_words(const std::vector<std::string>& words);

}  // namespace tolvar::chat::service
