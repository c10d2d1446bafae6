// Small UTF-8 helpers for text that arrives from outside (programs, files,
// the engine): bytes that may not be UTF-8 at all, cut by characters (Unicode
// scalar values), trimmed by Unicode white space.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar::utf8 {

bool is_valid(std::string_view bytes);

// Every invalid sequence becomes U+FFFD (one per maximal invalid subpart).
std::string lossy(std::string_view bytes);

bool is_white_space(char32_t c);  // the Unicode White_Space property
bool is_control(char32_t c);      // C0, DEL and C1: U+0000–U+001F, U+007F–U+009F
// What draws nothing yet may stand between letters, judged by the character's
// Unicode properties: format characters (the direction controls, joiners,
// tags), default-ignorables (fillers, variation selectors), noncharacters and
// code points not yet assigned.
bool is_invisible(char32_t c);
// How a shown text is laid out: a name is one line; a paragraph (a memory,
// a correction's reason) keeps its line breaks, tabs and the line and
// paragraph separators. Both leave out the same invisible characters.
enum class Form : unsigned char { name, paragraph };
// What a shown name never carries: control characters, the invisible ones,
// and the line and paragraph separators; in a paragraph, the same but for
// what lays out its lines.
bool is_unshown(char32_t c, Form form = Form::name);
// Whether text (read leniently) has one of them: the check for what the
// person types, which is refused rather than changed. An emoji sequence (a
// family joined by joiners, a keycap, a subdivision flag's tags) is one
// picture, not hidden text, and counts as none, as does a joiner a script
// spells its words with (a Persian or Urdu non-joiner, an Indic half form or
// chillu) or a variation selector after the letter it varies.
bool has_unshown(std::string_view text, Form form = Form::name);
// A text from a file, a peer or a chat as it may be shown: invalid bytes as
// U+FFFD, every unshown character removed (a joiner inside an emoji or a
// word kept), white space at the ends trimmed.
std::string shown(std::string_view text, Form form = Form::name);

// The following take valid UTF-8.
std::size_t char_count(std::string_view text);
std::string_view first_chars(std::string_view text, std::size_t count);
std::string_view trim(std::string_view text);
// The valid text of bytes, trimmed, cut to at most max_chars characters;
// none when nothing is left.
std::optional<std::string> trimmed_prefix(std::string_view bytes, std::size_t max_chars);

// Reads one scalar value at text[at]; advances at. Valid UTF-8 only.
char32_t next(std::string_view text, std::size_t& at);
// Appends the UTF-8 form of one scalar value.
void append(std::string& out, char32_t c);
// The same for bytes that may not be UTF-8: an invalid sequence (one maximal
// invalid subpart) reads as U+FFFD.
char32_t next_lossy(std::string_view bytes, std::size_t& at);

// Quoted debug form: "\"…\"" with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace tolvar::utf8
