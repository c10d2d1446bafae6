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

// "%" and two hex digits become that byte; a "%" without them stays. The
// bytes are returned as they are: callers decide what invalid UTF-8 means.
std::string percent_decode(std::string_view text);

}  // namespace tolvar::ascii
