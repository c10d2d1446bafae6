// Reads one JSON value from the front of a text and says where it ended, or
// that the text ran out inside it (a reply cut off by a token limit), or that
// it is not JSON there. Model replies carry prose and fences around their
// JSON, so the caller goes on right after the value.
//
// One rule: only a value whose every bracket and string closed is complete;
// running out of text is never a syntax error.
#pragma once

#include <cstddef>
#include <string_view>
#include <variant>

#include "json.h"

namespace tolvar::inference::json_prefix {

struct Complete {
    json::Value value;
    std::size_t end = 0;  // the byte after the value
};
struct CutOff {};
struct Invalid {};
using Read = std::variant<Complete, CutOff, Invalid>;

// The value that starts at text[at] (after optional white space).
Read read_value(std::string_view text, std::size_t at);

}  // namespace tolvar::inference::json_prefix
