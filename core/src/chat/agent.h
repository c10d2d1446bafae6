// Text helpers of the assistant's own words.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::chat::agent {

// The text without control characters (below U+0020 and U+007F–U+009F);
// everything else, white space included, kept in order.
std::string clean_line(std::string_view text);

}  // namespace tolvar::chat::agent
