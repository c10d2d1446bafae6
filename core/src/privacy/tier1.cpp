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

bool continues_with(Chars t, std::size_t at, std::string_view prefix) {
    if (at + prefix.size() > t.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k)
        if (t[at + k] != static_cast<unsigned char>(prefix[k])) return false;
    return true;
}

// One pass: at each character only the prefixes that begin with it are tried.
constexpr std::array<bool, 128> opens_prefix = [] {
    std::array<bool, 128> opens{};
    for (const auto& entry : credential_prefixes) opens[static_cast<unsigned char>(entry.text[0])] = true;
    return opens;
}();

bool has_credential(Chars t) {
    for (std::size_t at = 0; at < t.size(); ++at) {
        const char32_t c = t[at];
        if (c >= 128 || !opens_prefix[c]) continue;
        if (at > 0 && is_token_char(t[at - 1])) continue;
        for (const auto& entry : credential_prefixes) {
            if (static_cast<unsigned char>(entry.text[0]) != c || !continues_with(t, at, entry.text)) continue;
            std::size_t end = at + entry.text.size();
            // One space after the prefix or inside the run ("ghp_ 1a2b…",
            // "ghp_1a2b 3c4d…", "AKIA IOSF…") still leaves the token readable
            // to whoever gets the text.
            std::size_t gap = 0;
            for (;;) {
                while (end < t.size() && is_token_char(t[end])) ++end;
                if (gap || end + 1 >= t.size() || t[end] != U' ' || !is_token_char(t[end + 1])) break;
                gap = 1;
                ++end;
            }
            if (end - at - gap >= entry.min_run) return true;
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
