#include "privacy/tier1.h"

#include <array>
#include <vector>

#include "privacy/chars.h"

namespace tolvar::tier1 {
namespace {

struct Prefix {
    std::string_view text;
    std::size_t min_run;  // characters, the prefix included
};

// Documented vendor token prefixes; the minimum is the shortest run that is
// still plausibly a live token rather than a word that happens to start so.
constexpr std::array<Prefix, 12> credential_prefixes{{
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
}};

using privacy::is_ascii_digit;
using privacy::is_ascii_letter;

bool is_token_char(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_'; }

bool continues_with(const std::vector<char32_t>& t, std::size_t at, std::string_view prefix) {
    if (at + prefix.size() > t.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k)
        if (t[at + k] != static_cast<unsigned char>(prefix[k])) return false;
    return true;
}

bool has_credential(const std::vector<char32_t>& t) {
    for (const auto& entry : credential_prefixes) {
        for (std::size_t at = 0; at < t.size(); ++at) {
            if (!continues_with(t, at, entry.text)) continue;
            if (at > 0 && is_token_char(t[at - 1])) continue;
            std::size_t end = at;
            while (end < t.size() && is_token_char(t[end])) ++end;
            if (end - at >= entry.min_run) return true;
        }
    }
    return false;
}

bool luhn(const std::vector<int>& digits) {
    int sum = 0;
    bool twice = false;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it, twice = !twice) {
        int d = *it;
        if (twice) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
        sum += d;
    }
    return sum % 10 == 0;
}

bool has_card_number(const std::vector<char32_t>& t) {
    std::size_t at = 0;
    while (at < t.size()) {
        if (!is_ascii_digit(t[at])) {
            ++at;
            continue;
        }
        std::vector<std::vector<int>> groups;
        std::size_t end = at;
        bool in_group = false;
        for (; end < t.size() && (is_ascii_digit(t[end]) || t[end] == ' ' || t[end] == '-'); ++end) {
            if (is_ascii_digit(t[end])) {
                if (!in_group) groups.emplace_back();
                groups.back().push_back(static_cast<int>(t[end] - '0'));
                in_group = true;
            } else {
                in_group = false;
            }
        }
        for (std::size_t first = 0; first < groups.size(); ++first) {
            std::vector<int> joined;
            for (std::size_t g = first; g < groups.size(); ++g) {
                joined.insert(joined.end(), groups[g].begin(), groups[g].end());
                if (joined.size() >= 20) break;
                if (joined.size() >= 13 && luhn(joined)) return true;
            }
        }
        at = end;
    }
    return false;
}

bool has_identifier_shape(const std::vector<char32_t>& t) {
    static constexpr std::string_view shape = "ddd-dd-dddd";
    for (std::size_t at = 0; at + shape.size() <= t.size(); ++at) {
        bool fits = true;
        for (std::size_t k = 0; k < shape.size() && fits; ++k)
            fits = shape[k] == 'd' ? is_ascii_digit(t[at + k]) : t[at + k] == '-';
        if (!fits) continue;
        if (at > 0 && is_ascii_digit(t[at - 1])) continue;
        if (at + shape.size() < t.size() && is_ascii_digit(t[at + shape.size()])) continue;
        return true;
    }
    return false;
}

}  // namespace

std::optional<Finding> scan(std::string_view text) {
    if (text.find("-----BEGIN") != std::string_view::npos && text.find("PRIVATE KEY-----") != std::string_view::npos)
        return Finding{"pem_private_key_block", SensitiveKind::private_key_material};
    std::vector<char32_t> t;
    t.reserve(text.size());
    for (const auto& ch : privacy::chars(text)) t.push_back(ch.c);
    if (has_credential(t)) return Finding{"known_credential_prefix", SensitiveKind::api_token_or_credential};
    if (has_card_number(t)) return Finding{"luhn_valid_digit_run", SensitiveKind::payment_card_number};
    if (has_identifier_shape(t)) return Finding{"ssn_shaped_pattern", SensitiveKind::government_identifier};
    return std::nullopt;
}

}  // namespace tolvar::tier1
