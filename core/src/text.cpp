/*
 * Case-maps text through ICU and finds safe places to split or cut UTF-8. lower(), lower_char()
 * and upper_char() share one path: to_utf16(), then map_case(), then to_utf8(). The splitting and
 * cutting functions return views or offsets into the caller's text, so that text must outlive
 * them. Nothing is kept between calls.
 */
#include "text.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "utf8.h"

namespace tolvar::text {

namespace {

// Case-maps UTF-16 with one of ICU's full mappers, growing the buffer once
// when a mapping expands (German ß upper-cases to "SS").
template <class Map>
std::u16string map_case(const std::u16string& in, Map map) {
    std::u16string out(in.size() + 8, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale string means the root locale; a null pointer would select the machine's
    // default, where a Turkish setting maps "I" differently.
    int32_t n = map(out.data(), static_cast<int32_t>(out.size()), in.data(), static_cast<int32_t>(in.size()), "", &status);
    // On overflow ICU returns the length it needs, so the second call fits. Nine "İ" lower-case to
    // 18 units, against a first buffer of 17.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n), u'\0');
        status = U_ZERO_ERROR;
        n = map(out.data(), static_cast<int32_t>(out.size()), in.data(), static_cast<int32_t>(in.size()), "", &status);
    }
    // A failed mapping hands back the input unchanged, and the caller is not told.
    if (U_FAILURE(status)) return in;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Characters from U+10000 up become a surrogate pair: U+1F600 less 0x10000 is 0xF600, which gives
// D83D and DE00. The reserve suffices because no character takes more UTF-16 units than UTF-8
// bytes.
std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t c = utf8::next(text, at);
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// Writes the lead byte, then six bits per continuation byte: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Expects well-formed UTF-16: the unit after a high surrogate is taken as its low half.
std::string to_utf8(const std::u16string& in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < in.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        }
        append_utf8(out, c);
    }
    return out;
}

}  // namespace

// An empty `from` returns the text unchanged. The search resumes after each match, so inserted
// text is never searched again: "aaa" with "aa" to "b" gives "ba".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    // Built by appending: an in-place replace that shortens the text is read
    // by g++ 12 as an overlapping copy (-Wrestrict) once inlined at -O3.
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0;;) {
        const std::size_t found = from.empty() ? std::string_view::npos : text.find(from, at);
        out.append(text.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at));
        if (found == std::string_view::npos) return out;
        out.append(to);
        at = found + from.size();
    }
}

std::string lower(std::string_view text) {
    return to_utf8(map_case(to_utf16(text), u_strToLower));
}

std::string name_key(std::string_view name) {
    // Bad bytes are replaced first, because trimming and case mapping read valid UTF-8.
    const std::string whole = utf8::lossy(name);
    return lower(utf8::trim(whole));
}

// Returns a string because "İ" becomes "i" plus U+0307. Mapping a word one character at a time can
// differ from lower(), which sees context such as a final Greek sigma.
std::string lower_char(char32_t c) {
    std::string one;
    append_utf8(one, c);
    return to_utf8(map_case(to_utf16(one), u_strToLower));
}

std::string upper_char(char32_t c) {
    std::string one;
    append_utf8(one, c);
    return to_utf8(map_case(to_utf16(one), u_strToUpper));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0, start = 0;
    bool in_word = false;
    while (at < text.size()) {
        std::size_t here = at;
        char32_t c = utf8::next(text, at);
        if (utf8::is_white_space(c)) {
            // `here` is where the white space starts, so the word ends just before it.
            if (in_word) words.push_back(text.substr(start, here - start));
            in_word = false;
        } else if (!in_word) {
            start = here;
            in_word = true;
        }
    }
    if (in_word) words.push_back(text.substr(start));
    return words;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// Covers "½" and "Ⅷ" as well as digits, but not "五", whose category is a letter.
bool is_numeric(char32_t c) {
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Steps back over continuation bytes (10xxxxxx). In "aé", three bytes long, n = 2 falls inside "é"
// and gives 1.
std::size_t floor_char_boundary(std::string_view text, std::size_t n) {
    if (n >= text.size()) return text.size();
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

std::string_view grapheme_prefix(std::string_view text, std::size_t max_chars) {
    auto head = utf8::first_chars(text, max_chars);
    if (head.size() == text.size()) return text;
    // Only the characters up to one past the cut decide where the boundary
    // falls, but a whole cluster may run longer: give ICU the rest too.
    const auto whole = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Converted just for its length, which is the cut's UTF-16 offset in `whole`.
    const auto cut = icu::UnicodeString::fromUTF8(icu::StringPiece(head.data(), static_cast<int32_t>(head.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator the plain character cut is returned, which may split a cluster.
    if (U_FAILURE(status) || !breaks) return head;
    breaks->setText(whole);
    const int32_t at = cut.length();
    const int32_t boundary = breaks->isBoundary(at) ? at : breaks->preceding(at);
    // The first cluster is longer than the limit: "e" plus U+0301 with max_chars 1 gives an empty
    // view, not a bare "e".
    if (boundary <= 0) return text.substr(0, 0);
    // Map the UTF-16 boundary back to a count of characters of the input.
    const std::size_t chars = static_cast<std::size_t>(whole.countChar32(0, boundary));
    return utf8::first_chars(text, chars);
}

}  // namespace tolvar::text
