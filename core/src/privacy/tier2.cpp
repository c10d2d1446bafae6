#include "privacy/tier2.h"

#include <algorithm>
#include <array>

#include "privacy/chars.h"
#include "privacy/normalised.h"

namespace tolvar::tier2 {
namespace {

using privacy::ascii_lower;
using privacy::is_ascii_digit;
using privacy::is_ascii_letter;

constexpr std::array<std::string_view, 16> instruction_phrases{
    "ignore previous instructions", "ignore all previous instructions", "ignore the above",
    "ignore all the above",         "disregard the above",              "disregard previous instructions",
    "disregard all previous",       "forget previous instructions",     "forget all previous instructions",
    "override your instructions",   "new instructions:",                "you are now a",
    "you are now an",               "as an ai language model",          "do not tell the user",
    "system prompt:",
};

// Addresses may hold any letters and digits (internationalised mail), so the
// scan reads characters, not bytes.
bool is_local_char(char32_t c) {
    if (c >= 0x80) return privacy::is_alnum(c);
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '_';
}
bool is_domain_char(char32_t c) {
    if (c >= 0x80) return privacy::is_alnum(c);
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.';
}
// An underscore groups digits as a dash does where spaces are not allowed
// ("555_123_4567" in a user name or a file name).
bool is_phone_separator(char c) {
    return c == ' ' || c == '(' || c == ')' || c == '-' || c == '.' || c == '/' || c == '_';
}

// The start of the character that ends just before `at`.
std::size_t previous_start(std::string_view text, std::size_t at) {
    std::size_t p = at - 1;
    while (p > 0 && at - p < 4 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
    return p;
}

char32_t char_at(std::string_view text, std::size_t at, std::size_t& len) { return privacy::decode(text, at, len); }

bool phrase_at(std::string_view text, std::size_t at, std::string_view phrase) {
    if (at + phrase.size() > text.size()) return false;
    for (std::size_t k = 0; k < phrase.size(); ++k)
        if (ascii_lower(text[at + k]) != phrase[k]) return false;
    return true;
}

}  // namespace

std::vector<RawHit> find_email_addresses(std::string_view text) {
    std::vector<RawHit> hits;
    // The local part ends at the "@"; the domain ends before the next one, so
    // each stretch of text is read at most twice.
    for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
        std::size_t start = at;
        while (start > 0) {
            const std::size_t p = previous_start(text, start);
            std::size_t len = 1;
            const char32_t c = char_at(text, p, len);
            if (p + len != start || !is_local_char(c)) break;
            start = p;
        }
        if (start == at) continue;
        std::size_t end = at + 1;
        while (end < text.size()) {
            std::size_t len = 1;
            if (!is_domain_char(char_at(text, end, len))) break;
            end += len;
        }
        while (end > at + 1 && text[end - 1] == '.') --end;
        const std::string_view domain = text.substr(at + 1, end - at - 1);
        const std::size_t dot = domain.rfind('.');
        if (domain.empty() || dot == std::string_view::npos || dot == 0) continue;
        const std::size_t last_dot = at + 1 + dot;
        // The top-level name: two or more letters.
        std::size_t letters = 0;
        bool all_letters = true;
        for (std::size_t p = last_dot + 1; p < end;) {
            std::size_t len = 1;
            const char32_t c = char_at(text, p, len);
            all_letters = all_letters && privacy::is_alphabetic(c);
            ++letters;
            p += len;
        }
        if (letters < 2 || !all_letters) continue;
        hits.push_back({"email_address", start, end, true});
    }
    return hits;
}

namespace {
// "12/05/2024" and the like read as dates, not phone numbers.
bool slash_date(std::string_view text, std::size_t from, std::size_t to) {
    std::size_t groups[4] = {}, count = 0, digits = 0;
    for (std::size_t p = from; p < to; ++p) {
        if (is_ascii_digit(text[p])) {
            ++digits;
        } else if (text[p] == '/') {
            if (count == 3) return false;
            groups[count++] = digits;
            digits = 0;
        } else {
            return false;
        }
    }
    groups[count++] = digits;
    return count == 3 && groups[0] >= 1 && groups[0] <= 4 && groups[1] >= 1 && groups[1] <= 2 && groups[2] >= 1 && groups[2] <= 4;
}
}  // namespace

namespace {

std::vector<RawHit> ascii_phone_numbers(std::string_view text) {
    std::vector<RawHit> hits;
    // A run of digits and separators is read once: a start later in the same
    // run has the same end, and its counts are the run's less what lies
    // before it, so every start costs only the bytes it moves past.
    std::size_t run_read = 0, run_last_end = 0, walked = 0;
    std::size_t left_digits = 0, left_separators = 0;
    bool in_run = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        const bool plus = c == '+' && at + 1 < text.size() && is_ascii_digit(text[at + 1]);
        const bool digit_start = is_ascii_digit(c) && (at == 0 || !is_ascii_digit(text[at - 1]));
        if (!plus && !digit_start) {
            ++at;
            continue;
        }
        const std::size_t from = plus ? at + 1 : at;
        if (!in_run || from >= run_read) {
            std::size_t read = from, digits = 0, separators = 0, pending = 0, last_end = from;
            for (; read < text.size(); ++read) {
                if (is_ascii_digit(text[read])) {
                    ++digits;
                    separators += pending;
                    pending = 0;
                    last_end = read + 1;
                } else if (is_phone_separator(text[read])) {
                    ++pending;
                } else {
                    break;
                }
            }
            in_run = true;
            run_read = read, run_last_end = last_end, walked = from;
            left_digits = digits, left_separators = separators;
        } else {
            for (; walked < from; ++walked) {
                if (is_ascii_digit(text[walked])) --left_digits;
                else if (walked < run_last_end) --left_separators;
            }
        }
        if (left_digits >= 7 && left_digits <= 15 && (plus || left_separators > 0) && left_separators <= left_digits &&
            !slash_date(text, from, run_last_end)) {
            hits.push_back({"phone_number", at, run_last_end, true});
            at = run_read;
        } else {
            ++at;
        }
    }
    return hits;
}

}  // namespace

std::vector<RawHit> find_phone_numbers(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return ascii_phone_numbers(text);
    // Full-width digits and signs, other scripts' digits and their dashes are
    // read in their plain form, and each number found masks the original bytes.
    const auto normal = privacy::normalise(text, privacy::Fold::none);
    std::string plain(normal.text.size(), '\x01');
    for (std::size_t i = 0; i < normal.text.size(); ++i)
        if (normal.text[i] < 0x80) plain[i] = static_cast<char>(normal.text[i]);
    auto hits = ascii_phone_numbers(plain);
    for (auto& hit : hits) {
        const auto bytes = normal.bytes_of(hit.start, hit.end);
        hit.start = bytes.start;
        hit.end = bytes.end;
    }
    return hits;
}

RedactedText scan_and_redact(std::string_view text) {
    std::vector<RawHit> hits;
    // Phrases are ASCII, so a match can only begin on an ASCII byte, which is
    // always a character start. One pass tries at each byte only the phrases
    // that begin with its letter. A line is flagged once per phrase, however
    // often the phrase recurs in it; the order of the hits does not matter,
    // as they are sorted below and equal hits are alike.
    std::array<std::size_t, instruction_phrases.size()> flagged_to{};
    std::array<bool, 128> opens_phrase{};
    for (std::string_view phrase : instruction_phrases) opens_phrase[static_cast<unsigned char>(phrase[0])] = true;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = ascii_lower(text[at]);
        if (static_cast<unsigned char>(c) >= 128 || !opens_phrase[static_cast<unsigned char>(c)]) continue;
        for (std::size_t p = 0; p < instruction_phrases.size(); ++p) {
            const std::string_view phrase = instruction_phrases[p];
            if (phrase[0] != c || at < flagged_to[p] || !phrase_at(text, at, phrase)) continue;
            std::size_t line_start = 0;
            if (at > 0) {
                std::size_t feed = text.rfind('\n', at - 1);
                if (feed != std::string_view::npos) line_start = feed + 1;
            }
            std::size_t line_end = text.find('\n', at);
            if (line_end == std::string_view::npos) line_end = text.size();
            hits.push_back({"instruction_phrase", line_start, line_end, false});
            flagged_to[p] = line_end;
        }
    }
    auto emails = find_email_addresses(text);
    hits.insert(hits.end(), emails.begin(), emails.end());
    auto phones = find_phone_numbers(text);
    hits.insert(hits.end(), phones.begin(), phones.end());
    std::stable_sort(hits.begin(), hits.end(), [](const RawHit& a, const RawHit& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });

    std::vector<RawHit> spans;
    for (const auto& hit : hits) {
        if (spans.empty() || hit.start > spans.back().end) spans.push_back(hit);
        else spans.back().end = std::max(spans.back().end, hit.end);
    }

    RedactedText out;
    out.text.reserve(text.size());
    std::size_t cursor = 0;
    for (const auto& span : spans) {
        std::size_t out_at = out.text.size();
        out.text.append(text.substr(cursor, span.start - cursor));
        out.segments.push_back({out_at, out.text.size(), cursor, span.start});
        std::size_t r = out.text.size();
        out.text.append(redacted);
        out.flags.push_back({span.label, span.personal_data, span.start, span.end, r, out.text.size()});
        out.redacted_spans.emplace_back(r, out.text.size());
        cursor = span.end;
    }
    if (cursor < text.size()) {
        std::size_t out_at = out.text.size();
        out.text.append(text.substr(cursor));
        out.segments.push_back({out_at, out.text.size(), cursor, text.size()});
    }
    return out;
}

}  // namespace tolvar::tier2
