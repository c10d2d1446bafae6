// Strict reading of what system programs and peers print: ASCII white space
// and plain unsigned numbers, nothing locale-dependent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar::ascii {

// "A"–"Z" made lower case; every other byte as it is.
std::string lower(std::string_view text);

// Without leading and trailing ASCII white space.
std::string_view trim(std::string_view text);

// An optional "+" then digits of `radix` (10, or 16 with either case) only;
// anything else, or a value above `max`, is nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned radix = 10,
                                            std::uint64_t max = UINT64_MAX);

}  // namespace tolvar::ascii
