// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
//
// One rule: decoding is strict — a length that is not a multiple of four,
// padding anywhere but the end of the last group, or any other character
// is refused, never skipped.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> decode_strict(std::string_view text);

}  // namespace tolvar::base64
