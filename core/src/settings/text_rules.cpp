#include "settings/text_rules.h"

#include "utf8.h"

namespace tolvar::settings::text {

namespace {

// Decodes one character at s[i]; answers its length (1 for a bad byte).
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        out = 0xFFFD;
        return 1;
    }
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            out = 0xFFFD;
            return 1;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        out = 0xFFFD;
        return 1;
    }
    out = cp;
    return len;
}

bool decodes_cleanly(std::string_view s, std::size_t i, std::size_t& len) {
    char32_t cp;
    len = decode(s, i, cp);
    return !(cp == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80);
}

}  // namespace

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        char32_t cp;
        std::size_t len = decode(s, start, cp);
        if (!is_unicode_space(cp)) break;
        start += len;
    }
    std::size_t end = start;
    for (std::size_t i = start; i < s.size();) {
        char32_t cp;
        std::size_t len = decode(s, i, cp);
        i += len;
        if (!is_unicode_space(cp)) end = i;
    }
    return s.substr(start, end - start);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        char32_t cp;
        i += decode(s, i, cp);
    }
    return n;
}

bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        i += decode(s, i, cp);
        if (utf8::is_control(cp)) return true;
    }
    return false;
}

bool has_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        i += decode(s, i, cp);
        if (is_unicode_space(cp)) return true;
    }
    return false;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len;
        if (!decodes_cleanly(s, i, len)) return false;
        i += len;
    }
    return true;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) {
        char32_t cp;
        i += decode(s, i, cp);
    }
    return s.substr(0, i);
}

}  // namespace tolvar::settings::text
