// memory::chunking: a long text cut into byte ranges of at most a limit,
// at a blank line, a line end or white space where one falls inside.
//
// One rule: the ranges are contiguous, cover the whole text and end on
// character boundaries.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvar::memory::chunking {

using Range = std::pair<std::size_t, std::size_t>;

// An empty text is one range (0, 0).
std::vector<Range> split_ranges(std::string_view text, std::size_t limit);

}  // namespace tolvar::memory::chunking
