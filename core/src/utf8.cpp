#include "utf8.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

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


bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_invisible(char32_t c) {
    const auto u = static_cast<UChar32>(c);
    const auto category = u_charType(u);
    return category == U_FORMAT_CHAR || category == U_UNASSIGNED ||
           u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
           u_hasBinaryProperty(u, UCHAR_NONCHARACTER_CODE_POINT);
}

bool is_unshown(char32_t c, Form form) {
    // A paragraph's own layout: its breaks and tabs reorder nothing.
    if (form == Form::paragraph && (c == U'\n' || c == U'\t' || c == 0x2028 || c == 0x2029)) return false;
    if (is_control(c) || is_invisible(c)) return true;
    const auto category = u_charType(static_cast<UChar32>(c));
    return category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR;
}

namespace {

bool has(char32_t c, UProperty property) { return u_hasBinaryProperty(static_cast<UChar32>(c), property); }

constexpr char32_t joiner = 0x200D, non_joiner = 0x200C, text_presentation = 0xFE0E, emoji_presentation = 0xFE0F,
                   cancel_tag = 0xE007F;
bool is_tag_letter(char32_t c) { return c >= 0xE0020 && c <= 0xE007E; }

int joining_type(char32_t c) { return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_JOINING_TYPE); }
bool is_letter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }

// Whether the joiner at `i` is one its script spells words with, where it
// changes how the letters are drawn (the contexts of Unicode's identifier
// rules): a non-joiner between an Arabic-script letter that joins forward
// and one that joins back (Persian and Urdu words), or either joiner after
// a virama and before a letter (the half forms and conjuncts of Indic
// scripts, as in Sinhala's "Sri"), or a joiner after a virama at a word's
// end too (a Malayalam chillu). Anywhere else it draws nothing.
bool spells_a_word(const std::vector<std::pair<char32_t, bool>>& chars, std::size_t i) {
    const char32_t c = chars[i].first;
    if (i == 0 || (c != joiner && c != non_joiner)) return false;
    const bool after_virama = u_getCombiningClass(static_cast<UChar32>(chars[i - 1].first)) == 9;
    if (after_virama && c == joiner) return true;
    if (i + 1 >= chars.size()) return false;
    if (after_virama && is_letter(chars[i + 1].first)) return true;
    if (c != non_joiner) return false;
    // Marks between go over; anything a name drops stands in the way.
    const auto mark = [&](std::size_t k) { return !chars[k].second && joining_type(chars[k].first) == U_JT_TRANSPARENT; };
    std::size_t before = i - 1, after = i + 1;
    while (before > 0 && mark(before)) --before;
    while (after + 1 < chars.size() && mark(after)) ++after;
    if (chars[before].second || chars[after].second) return false;
    const int left = joining_type(chars[before].first), right = joining_type(chars[after].first);
    return (left == U_JT_DUAL_JOINING || left == U_JT_LEFT_JOINING) &&
           (right == U_JT_DUAL_JOINING || right == U_JT_RIGHT_JOINING);
}

// Whether a variation selector after `base` picks one of its spellings: a
// Mongolian letter's free variant, an ideograph's registered or
// compatibility glyph, the first selector's form of a letter of the other
// scripts that register one (Myanmar's dotted letters, Phags-pa's and
// Manichaean's reversed or alternate ones). After any other letter it
// selects nothing.
bool varies(char32_t base, char32_t selector) {
    UErrorCode status = U_ZERO_ERROR;
    const auto script = uscript_getScript(static_cast<UChar32>(base), &status);
    const bool mongolian_selector = (selector >= 0x180B && selector <= 0x180D) || selector == 0x180F;
    if (mongolian_selector) return is_letter(base) && script == USCRIPT_MONGOLIAN;
    if (selector == 0xFE00 && is_letter(base) &&
        (script == USCRIPT_MYANMAR || script == USCRIPT_PHAGS_PA || script == USCRIPT_MANICHAEAN))
        return true;
    return has(base, UCHAR_IDEOGRAPHIC) && selector != text_presentation && selector != emoji_presentation;
}

// The characters of a text, with whether each is one a shown name drops.
// Inside an emoji sequence an invisible character is part of one picture,
// which names carry: a presentation selector after a character that has an
// emoji form (a keycap's digit too), a joiner between two pictographs (a
// family, a rainbow flag), and the tag letters of a subdivision flag up to
// their cancel tag. A joiner a word is spelt with stays too, and so does a
// variation selector right after the letter it varies. Anywhere else
// each hides a break or a text of its own.
std::vector<std::pair<char32_t, bool>> marked(std::string_view text, Form form) {
    std::vector<std::pair<char32_t, bool>> out;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = next_lossy(text, at);
        out.emplace_back(c, is_unshown(c, form));
    }
    const auto drawn = [&](std::size_t i) { return !out[i].second; };
    for (std::size_t i = 1; i < out.size(); ++i) {
        const char32_t c = out[i].first;
        if (spells_a_word(out, i)) {
            out[i].second = false;
        } else if (c == text_presentation || c == emoji_presentation) {
            if (drawn(i - 1) && has(out[i - 1].first, UCHAR_EMOJI)) out[i].second = false;
        } else if (has(c, UCHAR_VARIATION_SELECTOR)) {
            if (drawn(i - 1) && varies(out[i - 1].first, c)) out[i].second = false;
        } else if (c == joiner && i + 1 < out.size() && has(out[i + 1].first, UCHAR_EXTENDED_PICTOGRAPHIC)) {
            std::size_t base = i - 1;
            while (base > 0 && (out[base].first == emoji_presentation || has(out[base].first, UCHAR_EMOJI_MODIFIER)))
                --base;
            if (drawn(base) && has(out[base].first, UCHAR_EXTENDED_PICTOGRAPHIC)) out[i].second = false;
        } else if (is_tag_letter(c) && has(out[i - 1].first, UCHAR_EXTENDED_PICTOGRAPHIC) && drawn(i - 1)) {
            std::size_t end = i;
            while (end < out.size() && is_tag_letter(out[end].first)) ++end;
            if (end == out.size() || out[end].first != cancel_tag) continue;
            for (std::size_t k = i; k <= end; ++k) out[k].second = false;
            i = end;
        }
    }
    return out;
}

}  // namespace

bool has_unshown(std::string_view text, Form form) {
    for (const auto& [c, dropped] : marked(text, form))
        if (dropped) return true;
    return false;
}

std::string shown(std::string_view text, Form form) {
    const std::string readable = lossy(text);
    std::string out;
    out.reserve(readable.size());
    for (const auto& [c, dropped] : marked(readable, form))
        if (!dropped) append(out, c);
    return std::string(trim(out));
}
}  // namespace tolvar::utf8
