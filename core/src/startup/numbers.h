// Strict number reading for what system programs print.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvar::startup {

// An optional "+" then digits only; anything else, or an overflow, is nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
std::string_view trim(std::string_view text);

}  // namespace tolvar::startup
