// The chat service's word tools that other modules share.
//
// Least form: only `content_words`, over a fixed stop list, until the chat
// service lands in this file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvar::chat::service {

// The text's lower-cased words minus the stop list, sorted, without repeats.
std::vector<std::string> content_words(std::string_view text);

}  // namespace tolvar::chat::service
