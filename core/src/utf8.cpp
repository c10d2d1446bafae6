#include "utf8.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <vector>

namespace tolvar::utf8 {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid sequence at bytes[at], or the length of its maximal
// invalid subpart as a negative number.
int sequence_at(std::string_view bytes, std::size_t at) {
    const auto b0 = static_cast<unsigned char>(bytes[at]);
    if (b0 < 0x80) return 1;
    int need = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k < need; ++k) {
        if (at + k >= bytes.size()) return -k;
        const auto b = static_cast<unsigned char>(bytes[at + k]);
        const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
        if (b < lo || b > hi) return -k;
    }
    return need;
}

}  // namespace

bool is_valid(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        // Plain ASCII, the usual text, is passed over eight bytes at a time.
        while (at + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + at, 8);
            if (word & 0x8080808080808080ULL) break;
            at += 8;
        }
        if (at >= bytes.size()) break;
        const int length = sequence_at(bytes, at);
        if (length < 0) return false;
        at += static_cast<std::size_t>(length);
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t run = 0;  // start of the valid bytes not yet copied
    for (std::size_t at = 0; at < bytes.size();) {
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        const int length = sequence_at(bytes, at);
        if (length > 0) {
            at += static_cast<std::size_t>(length);
            continue;
        }
        out.append(bytes.substr(run, at - run));
        out.append(replacement);
        at += static_cast<std::size_t>(-length);
        run = at;
    }
    out.append(bytes.substr(run));
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

char32_t next(std::string_view text, std::size_t& at) {
    const auto b0 = static_cast<unsigned char>(text[at]);
    if (b0 < 0x80) {
        ++at;
        return b0;
    }
    int need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    char32_t c = b0 & (0x7F >> need);
    for (int k = 1; k < need && at + k < text.size(); ++k) {
        c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    }
    at += static_cast<std::size_t>(need);
    return c;
}

char32_t next_lossy(std::string_view bytes, std::size_t& at) {
    const int length = sequence_at(bytes, at);
    if (length < 0) {
        at += static_cast<std::size_t>(-length);
        return 0xFFFD;
    }
    return next(bytes, at);
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char b : text) {
        if ((b & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) next(text, at);
    return text.substr(0, std::min(at, text.size()));
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t at = begin;
        if (!is_white_space(next(text, at))) break;
        begin = at;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t at = start;
        if (!is_white_space(next(text, at))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const char32_t c = next(text, at);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                } else {
                    out.append(text.substr(start, at - start));
                }
        }
    }
    out += "\"";
    return out;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::optional<std::string> trimmed_prefix(std::string_view bytes, std::size_t max_chars) {
    const std::string valid = lossy(bytes);
    auto trimmed = trim(valid);
    if (trimmed.empty()) return std::nullopt;
    return std::string(first_chars(trimmed, max_chars));
}


bool is_bidi_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_zero_width(char32_t c) {
    return c == 0x00AD || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 || (c >= 0x200B && c <= 0x200D) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x206A && c <= 0x206F) || c == 0x3164 || c == 0xFEFF || c == 0xFFA0 ||
           (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
           (c >= 0xE0000 && c <= 0xE007F);
}

bool is_unshown(char32_t c) {
    return is_control(c) || c == 0x2028 || c == 0x2029 || is_bidi_control(c) || is_zero_width(c);
}

namespace {

bool is_pictographic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC); }

// What may follow an emoji inside its sequence before a joiner: the emoji
// presentation selector and the skin tones.
bool is_emoji_modifier(char32_t c) { return c == 0xFE0F || (c >= 0x1F3FB && c <= 0x1F3FF); }

// The characters of a text, with whether each is one a shown name drops. A
// zero-width joiner between two emoji is part of one picture (a family, a
// rainbow flag), which names carry; anywhere else it hides a break.
std::vector<std::pair<char32_t, bool>> marked(std::string_view text) {
    std::vector<std::pair<char32_t, bool>> out;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = next_lossy(text, at);
        out.emplace_back(c, is_unshown(c));
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i].first != 0x200D || i == 0 || i + 1 == out.size() || !is_pictographic(out[i + 1].first)) continue;
        std::size_t base = i - 1;
        while (base > 0 && is_emoji_modifier(out[base].first)) --base;
        if (is_pictographic(out[base].first)) out[i].second = false;
    }
    return out;
}

}  // namespace

bool has_unshown(std::string_view text) {
    for (const auto& [c, dropped] : marked(text))
        if (dropped) return true;
    return false;
}

std::string shown(std::string_view text) {
    const std::string readable = lossy(text);
    std::string out;
    out.reserve(readable.size());
    for (const auto& [c, dropped] : marked(readable))
        if (!dropped) append(out, c);
    return std::string(trim(out));
}
}  // namespace tolvar::utf8
