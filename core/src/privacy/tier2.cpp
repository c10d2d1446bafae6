#include "privacy/tier2.h"

#include <algorithm>
#include <array>

#include "privacy/chars.h"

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

bool is_local_char(char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '_';
}
bool is_domain_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.'; }
bool is_phone_separator(char c) { return c == ' ' || c == '(' || c == ')' || c == '-' || c == '.'; }

bool phrase_at(std::string_view text, std::size_t at, std::string_view phrase) {
    if (at + phrase.size() > text.size()) return false;
    for (std::size_t k = 0; k < phrase.size(); ++k)
        if (ascii_lower(text[at + k]) != phrase[k]) return false;
    return true;
}

}  // namespace

std::vector<RawHit> find_email_addresses(std::string_view text) {
    std::vector<RawHit> hits;
    for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
        std::size_t start = at;
        while (start > 0 && is_local_char(text[start - 1])) --start;
        if (start == at) continue;
        std::size_t end = at + 1;
        while (end < text.size() && is_domain_char(text[end])) ++end;
        while (end > at + 1 && text[end - 1] == '.') --end;
        std::string_view domain = text.substr(at + 1, end - at - 1);
        if (domain.empty()) continue;
        std::size_t dot = domain.rfind('.');
        if (dot == std::string_view::npos || dot == 0) continue;
        std::string_view top = domain.substr(dot + 1);
        if (top.size() < 2 || !std::all_of(top.begin(), top.end(), [](char c) { return is_ascii_letter(c); }))
            continue;
        hits.push_back({"email_address", start, end, true});
    }
    return hits;
}

std::vector<RawHit> find_phone_numbers(std::string_view text) {
    std::vector<RawHit> hits;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        const bool plus = c == '+' && at + 1 < text.size() && is_ascii_digit(text[at + 1]);
        const bool digit_start = is_ascii_digit(c) && (at == 0 || !is_ascii_digit(text[at - 1]));
        if (!plus && !digit_start) {
            ++at;
            continue;
        }
        std::size_t read = plus ? at + 1 : at;
        std::size_t digits = 0, separators = 0, pending = 0, last_end = read;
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
        if (digits >= 7 && digits <= 15 && (plus || separators > 0) && separators <= digits) {
            hits.push_back({"phone_number", at, last_end, true});
            at = read;
        } else {
            ++at;
        }
    }
    return hits;
}

RedactedText scan_and_redact(std::string_view text) {
    std::vector<RawHit> hits;
    for (std::string_view phrase : instruction_phrases) {
        // Phrases are ASCII, so a match can only begin on an ASCII byte,
        // which is always a character start.
        for (std::size_t at = 0; at + phrase.size() <= text.size(); ++at) {
            if (!phrase_at(text, at, phrase)) continue;
            std::size_t line_start = 0;
            if (at > 0) {
                std::size_t feed = text.rfind('\n', at - 1);
                if (feed != std::string_view::npos) line_start = feed + 1;
            }
            std::size_t line_end = text.find('\n', at);
            if (line_end == std::string_view::npos) line_end = text.size();
            hits.push_back({"instruction_phrase", line_start, line_end, false});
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
