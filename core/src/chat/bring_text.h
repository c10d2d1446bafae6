// chat::bring's reading of a paste from another AI app: whether it is a
// conversation, how many of its lines are too long to keep, the facts of a
// list read without a model, and a model's reading of a long text joined
// from windows.
//
// One rule: a line is cut at "\n" with a "\r" before it removed, no final
// empty line; every span is byte offsets "start:end" into the whole text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "inference/extraction.h"

namespace tolvar::chat::bring {

inline constexpr std::size_t long_line_chars = 500;
inline constexpr std::size_t conversation_window = 4000;

// The paste's lines, without their "\n" or "\r\n"; a final line break ends no extra line.
std::vector<std::string_view> paste_lines(std::string_view text);
// A non-blank line starts with a speaker label ("user:", "claude:", …) once trimmed and lower-cased.
bool looks_like_conversation(std::string_view text);
// Lines whose trimmed text is over 500 characters.
std::uint32_t long_lines(std::string_view text);
// One fact per list line, its bullet or "1." / "1)" taken off; headings
// (ending ":"), lines under 4 characters and long lines give none, the
// long ones counted as discarded.
inference::ExtractionOutput list_extraction(std::string_view text);

using WindowReader = std::function<Result<inference::ExtractionOutput>(std::string_view window)>;
// Windows of at most `window` bytes, each ending after its last "\n" where
// it has one; spans moved into the whole text, unreadable or out-of-window
// spans dropped and counted. The first error ends it.
Result<inference::ExtractionOutput> extract_in_chunks(std::string_view text, std::size_t window,
                                                      const WindowReader& extract);

}  // namespace tolvar::chat::bring
