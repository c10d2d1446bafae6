// Unicode rules for names, tags and search text, beside utf8's byte-level
// helpers: full case mapping (root locale, so "İ" and "ß" map the same on
// every machine), character properties and word splitting.
//
// One rule: these take valid UTF-8; folding is done here, in the program,
// and never by SQLite's ASCII-only lower/trim unless a store says so.
// Trimming by White_Space and counting characters are utf8::trim and
// utf8::char_count.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::text {

// Full lower-case mapping of the whole text (a character may become several).
std::string lower(std::string_view text);

// A person's name as every comparison of names reads it: bad bytes read as
// U+FFFD, trimmed of White_Space, then fully lower-cased. An alias is one
// record on every device by this key, so it is computed here, below the
// people, the store's SQL (name_key()) and sync alike.
std::string name_key(std::string_view name);

// One character's full mappings, as UTF-8.
std::string lower_char(char32_t c);
std::string upper_char(char32_t c);

// Every `from` (not empty) in the text, left to right, as `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The words between runs of White_Space; no empty words.
std::vector<std::string_view> split_white_space(std::string_view text);

bool is_alphabetic(char32_t c);  // the Alphabetic property
bool is_numeric(char32_t c);     // general categories Nd, Nl and No

// The largest character boundary at or before byte n (n itself past the end
// gives the text's size).
std::size_t floor_char_boundary(std::string_view text, std::size_t n);

// The longest start of valid UTF-8 `text` of at most `max_chars` characters
// that ends on a grapheme boundary (ICU's rules), so a combining mark,
// variation selector, skin tone or joined emoji is never parted from its base.
std::string_view grapheme_prefix(std::string_view text, std::size_t max_chars);

}  // namespace tolvar::text
