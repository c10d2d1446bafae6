#include "privacy/chars.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tolvar::privacy {

char32_t decode(std::string_view text, std::size_t at, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(text[at]);
    len = 1;
    if (b0 < 0x80) return b0;
    int need = 0;
    char32_t c = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2, c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3, c = b0 & 0x0F;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4, c = b0 & 0x07;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return 0xFFFD;
    }
    for (int k = 1; k < need; ++k) {
        if (at + k >= text.size()) return 0xFFFD;
        const auto b = static_cast<unsigned char>(text[at + k]);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0xFFFD;
        c = (c << 6) | (b & 0x3F);
    }
    len = static_cast<std::size_t>(need);
    return c;
}

std::vector<Char> chars(std::string_view text) {
    std::vector<Char> out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::size_t len = 1;
        char32_t c = decode(text, at, len);
        out.push_back({c, at, len});
        at += len;
    }
    return out;
}

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& ch : out) ch = ascii_lower(ch);
    return out;
}

bool is_alphabetic(char32_t c) {
    if (c < 0x80) return is_ascii_letter(c);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric_category(char32_t c) {
    if (c < 0x80) return is_ascii_digit(c);
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string lower_full(std::string_view text) {
    bool ascii = true;
    for (char ch : text) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    if (ascii) return ascii_lowered(text);
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::vector<Span> merged(std::vector<Span> spans) {
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
    std::vector<Span> out;
    for (const auto& span : spans) {
        if (!out.empty() && span.start <= out.back().end) out.back().end = std::max(out.back().end, span.end);
        else out.push_back(span);
    }
    return out;
}

}  // namespace tolvar::privacy
