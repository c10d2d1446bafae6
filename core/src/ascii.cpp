/*
 * Reads and converts text byte by byte with fixed ASCII ranges, so the process locale has no
 * effect. Failure to parse a number is reported as an empty optional, while percent decoding keeps
 * what it cannot decode.
 */
#include "ascii.h"

namespace tolvar::ascii {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Returns a view into the caller's text, which must outlive it; text of white space only gives an
// empty view.
std::string_view trim(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned radix, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // A lone "+" ends here too.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (radix == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (radix == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        // Tests before multiplying, so value cannot wrap. With max 255, "256" arrives with value
        // 25 and digit 6: (255 - 6) / 10 is 24, so it is refused, while "255" passes with 25
        // against 25.
        if (value > (max - digit) / radix) return std::nullopt;
        value = value * radix + digit;
    }
    return value;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "%41" becomes "A"; in "%4" or "%zz" the "%" is copied and the scan goes on with the next
        // byte.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace tolvar::ascii
