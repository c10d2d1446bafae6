// What the reader hands the HTML parser of a fetched answer: the parser's
// tree building costs time in proportion to the nesting depth for every
// tag, so a page of endlessly nested elements would hold a turn for minutes.
//
// One rule: a page is cut, never rewritten; what is kept is its own prefix.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvar::web_search::reader {

// Real pages nest a few dozen elements deep; at this depth the parser still
// reads 2 MB in about the time of a flat page.
inline constexpr std::size_t max_nesting = 512;

// The page up to the tag that would open an element deeper than max_nesting,
// by a plain count of tags: void and self-closed tags, elements the parser
// closes by themselves (p, li, table cells and the like), comments and the
// insides of script, style and similar elements open nothing.
std::string_view within_nesting(std::string_view html, std::size_t max_depth = max_nesting);

}  // namespace tolvar::web_search::reader
