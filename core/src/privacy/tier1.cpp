#include "privacy/tier1.h"

#include <array>
#include <vector>

#include "privacy/chars.h"
#include "privacy/normalised.h"

namespace tolvar::tier1 {
namespace {

struct Prefix {
    std::string_view text;
    std::size_t min_run;  // characters, the prefix included
};

// Documented vendor token prefixes; the minimum is the shortest run that is
// still plausibly a live token rather than a word that happens to start so.
constexpr std::array<Prefix, 13> credential_prefixes{{
    {"github_pat_", 20},
    {"ghp_", 20},
    {"gho_", 20},
    {"glpat-", 20},
    {"xoxb-", 10},
    {"xoxp-", 10},
    {"AKIA", 20},
    {"AIza", 20},
    {"sk_live_", 16},
    {"rk_live_", 16},
    {"sk-ant-", 20},
    {"npm_", 16},
    {"sk-", 24},
}};

using privacy::is_ascii_digit;
using privacy::is_ascii_letter;

bool is_token_char(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_'; }

using Chars = std::u32string_view;

// White space that can fall inside a pasted or retyped token and still leave
// it readable: a few spaces, or a line break with spaces around it.
bool is_gap_char(char32_t c) { return c == U' ' || c == U'\n' || c == U'\r' || c == 0x2028 || c == 0x2029; }
constexpr std::size_t most_gap_chars = 4;

// The end of a gap that starts at `at` and is followed by a token character,
// or `at` when there is none there.
std::size_t gap_end(Chars t, std::size_t at) {
    std::size_t end = at, breaks = 0;
    while (end < t.size() && end - at < most_gap_chars && is_gap_char(t[end])) {
        if (t[end] == U'\n' || t[end] == 0x2028 || t[end] == 0x2029) ++breaks;
        ++end;
    }
    if (end == at || breaks > 1 || end >= t.size() || !is_token_char(t[end])) return at;
    return end;
}

// The prefix at `at`, its characters side by side or each apart ("A K I A");
// the end of the match, or nullopt. `spelled` says it was written apart.
std::optional<std::size_t> prefix_end(Chars t, std::size_t at, std::string_view prefix, bool& spelled) {
    spelled = false;
    std::size_t read = at;
    for (std::size_t k = 0; k < prefix.size(); ++k) {
        if (k > 0) {
            const std::size_t gap = gap_end(t, read);
            if (gap != read && (k == 1 || spelled)) {
                spelled = true;
                read = gap;
            } else if (spelled) {
                return std::nullopt;
            }
        }
        if (read >= t.size() || t[read] != static_cast<unsigned char>(prefix[k])) return std::nullopt;
        ++read;
    }
    return read;
}

// One pass: at each character only the prefixes that begin with it are tried.
constexpr std::array<bool, 128> opens_prefix = [] {
    std::array<bool, 128> opens{};
    for (const auto& entry : credential_prefixes) opens[static_cast<unsigned char>(entry.text[0])] = true;
    return opens;
}();

// A token still reads as one across a little white space: two gaps anywhere
// in it ("ghp_ 1a2b…", "ghp_1a2b 3c4d 5e6f…", a line break), and any number
// when it is spelled out one character at a time ("A K I A I O S F…"). Words
// after a short prefix run are not joined into a token beyond that.
bool has_credential(Chars t) {
    constexpr std::size_t most_gaps = 2;
    for (std::size_t at = 0; at < t.size(); ++at) {
        const char32_t c = t[at];
        if (c >= 128 || !opens_prefix[c]) continue;
        if (at > 0 && is_token_char(t[at - 1])) continue;
        for (const auto& entry : credential_prefixes) {
            if (static_cast<unsigned char>(entry.text[0]) != c) continue;
            bool spelled = false;
            const auto matched = prefix_end(t, at, entry.text, spelled);
            if (!matched) continue;
            std::size_t end = *matched, run = entry.text.size(), gaps = 0;
            for (;;) {
                const std::size_t piece = end;
                while (end < t.size() && is_token_char(t[end])) ++end, ++run;
                if (run >= entry.min_run) return true;
                const std::size_t gap = gap_end(t, end);
                if (gap == end) break;
                // A spelled-out token goes on while its pieces are single characters.
                const bool one_by_one = spelled && end - piece <= 1;
                if (!one_by_one && ++gaps > most_gaps) break;
                end = gap;
            }
        }
    }
    return false;
}

bool luhn(const std::vector<int>& digits, std::size_t from, std::size_t to) {
    int sum = 0;
    bool twice = false;
    for (std::size_t i = to; i-- > from; twice = !twice) {
        int d = digits[i];
        if (twice) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
        sum += d;
    }
    return sum % 10 == 0;
}

// Digits grouped by spaces, dashes, dots or slashes (the text is already
// normalised, so no-break spaces, tabs and zero-width characters are gone or
// spaces). A card is 13 to 19 digits of whole groups; each group start is
// tried with at most 19 digits, so the work is linear in the run.
bool is_card_gap(char32_t c) { return c == ' ' || c == '-' || c == '.' || c == '/'; }

bool has_card_number(Chars t) {
    std::vector<int> digits;
    std::vector<std::size_t> group_starts;  // indices into digits
    std::size_t at = 0;
    while (at < t.size()) {
        if (!is_ascii_digit(t[at])) {
            ++at;
            continue;
        }
        digits.clear();
        group_starts.clear();
        bool in_group = false;
        for (; at < t.size() && (is_ascii_digit(t[at]) || is_card_gap(t[at])); ++at) {
            if (is_ascii_digit(t[at])) {
                if (!in_group) group_starts.push_back(digits.size());
                digits.push_back(static_cast<int>(t[at] - '0'));
                in_group = true;
            } else {
                in_group = false;
            }
        }
        group_starts.push_back(digits.size());
        for (std::size_t g = 0; g + 1 < group_starts.size(); ++g) {
            const std::size_t from = group_starts[g];
            for (std::size_t e = g + 1; e < group_starts.size(); ++e) {
                const std::size_t length = group_starts[e] - from;
                if (length >= 20) break;
                if (length >= 13 && luhn(digits, from, group_starts[e])) return true;
            }
        }
    }
    return false;
}

// "ddd-dd-dddd", also with spaces in place of both dashes.
bool has_identifier_shape(Chars t) {
    static constexpr std::string_view shape = "ddd-dd-dddd";
    for (std::size_t at = 0; at + shape.size() <= t.size(); ++at) {
        if (!is_ascii_digit(t[at])) continue;
        const char32_t gap = t[at + 3];
        if (gap != '-' && gap != ' ') continue;
        bool fits = true;
        for (std::size_t k = 0; k < shape.size() && fits; ++k)
            fits = shape[k] == 'd' ? is_ascii_digit(t[at + k]) : t[at + k] == gap;
        if (!fits) continue;
        if (at > 0 && is_ascii_digit(t[at - 1])) continue;
        if (at + shape.size() < t.size() && is_ascii_digit(t[at + shape.size()])) continue;
        return true;
    }
    return false;
}

// A private key's armour: PEM ("-----BEGIN … PRIVATE KEY-----") or the
// SSH2 file format ("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----").
bool has_private_key_block(std::string_view text) {
    if (text.find("-----BEGIN") != std::string_view::npos && text.find("PRIVATE KEY-----") != std::string_view::npos)
        return true;
    const auto begin = text.find("---- BEGIN SSH2 ");
    return begin != std::string_view::npos && text.find("PRIVATE KEY ----", begin) != std::string_view::npos;
}

}  // namespace

std::optional<Finding> scan(std::string_view text) {
    if (has_private_key_block(text)) return Finding{"pem_private_key_block", SensitiveKind::private_key_material};
    const auto normal = privacy::normalise(text, privacy::Fold::none);
    const Chars t = normal.text;
    if (has_credential(t)) return Finding{"known_credential_prefix", SensitiveKind::api_token_or_credential};
    if (has_card_number(t)) return Finding{"luhn_valid_digit_run", SensitiveKind::payment_card_number};
    if (has_identifier_shape(t)) return Finding{"ssn_shaped_pattern", SensitiveKind::government_identifier};
    return std::nullopt;
}

}  // namespace tolvar::tier1
