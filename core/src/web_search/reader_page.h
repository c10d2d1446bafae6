// The two text steps of reading a page, around its Markdown conversion:
// cutting out script and style elements before, tidying lines after.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::web_search::reader {

// The page without its script and style elements (names match as prefixes,
// in any ASCII case); an element never closed takes the rest of the page.
std::string without_scripts(std::string_view page);

// Trailing whitespace off every line, each run of blank lines made one.
std::string tidy_lines(std::string_view markdown);

}  // namespace tolvar::web_search::reader
