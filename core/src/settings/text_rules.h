// Text checks shared by the setters: Unicode white space, blank, character
// counts (Unicode scalar values) and control characters. Malformed UTF-8
// bytes count as one character each and are never white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvar::settings::text {

bool is_unicode_space(char32_t c);
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);
std::size_t char_count(std::string_view s);
bool has_control(std::string_view s);
bool has_space(std::string_view s);  // any Unicode white space
bool is_valid_utf8(std::string_view s);
// The first n characters of s.
std::string_view first_chars(std::string_view s, std::size_t n);

}  // namespace tolvar::settings::text
