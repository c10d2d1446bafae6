// Character tests shared by the privacy filters: a lenient UTF-8 reader (a
// byte that starts no valid sequence reads as one U+FFFD, so a scan never
// stops on bad input) and the Unicode classes the filters name, from ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::privacy {

struct Char {
    char32_t c;
    std::size_t at;   // byte offset of its first byte
    std::size_t len;  // its bytes
};

// The scalar value at text[at] and its length in bytes.
char32_t decode(std::string_view text, std::size_t at, std::size_t& len);
std::vector<Char> chars(std::string_view text);

inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lowered(std::string_view text);

bool is_alphabetic(char32_t c);      // ASCII letters and Unicode Alphabetic
bool is_numeric_category(char32_t c);  // general category Nd, Nl or No
inline bool is_alnum(char32_t c) { return is_ascii_digit(c) || is_alphabetic(c) || is_numeric_category(c); }

// Full Unicode lower-casing (lengths may change).
std::string lower_full(std::string_view text);

// Byte spans of values to replace.
struct Span {
    std::size_t start, end;
};
// Sorted by start, then end; overlapping or touching spans joined.
std::vector<Span> merged(std::vector<Span> spans);

}  // namespace tolvar::privacy
