// Our HTML-to-Markdown conversion of a fetched page: headings, paragraphs,
// lists (nested by indentation), links, tables, quotes, code and emphasis;
// the page's head, scripts and embedded objects give nothing.
//
// One rule: the tree is walked without recursion, so no page nests deep
// enough to exhaust the stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvar::web_search::reader {

// The Markdown of an HTML text; none when the parser could not read it.
std::optional<std::string> html_to_markdown(std::string_view html);

}  // namespace tolvar::web_search::reader
