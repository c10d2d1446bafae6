#include "web_search/mask.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "ascii.h"
#include "privacy/chars.h"
#include "privacy/tier2.h"
#include "utf8.h"

namespace tolvar::web_search::mask {
namespace {

constexpr std::array<std::string_view, 5> placeholders{"[email]", "[phone]", "[address]", "[name]", "[id]"};

struct Span {
    std::string_view placeholder;
    std::size_t start, end;
};

struct Word {
    std::size_t start, end;
};

std::vector<Word> words(std::string_view text) {
    std::vector<Word> out;
    std::optional<std::size_t> start;
    for (const auto& ch : privacy::chars(text)) {
        bool space = utf8::is_white_space(ch.c);
        if (space && start) out.push_back({*start, ch.at}), start.reset();
        if (!space && !start) start = ch.at;
    }
    if (start) out.push_back({*start, text.size()});
    return out;
}

// The word without leading and trailing characters that are neither
// alphanumeric nor "_" nor "-".
std::pair<std::size_t, std::size_t> core_of(std::string_view text, Word word) {
    auto keep = [](char32_t c) { return privacy::is_alnum(c) || c == '_' || c == '-'; };
    auto cs = privacy::chars(text.substr(word.start, word.end - word.start));
    std::size_t first = 0, last = cs.size();
    while (first < last && !keep(cs[first].c)) ++first;
    while (last > first && !keep(cs[last - 1].c)) --last;
    if (first == last) return {word.start, word.start};
    return {word.start + cs[first].at, word.start + cs[last - 1].at + cs[last - 1].len};
}

std::string percent_decode(std::string_view text) { return utf8::lossy(ascii::percent_decode(text)); }

std::string percent_encode(std::string_view text) {
    std::string out;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (privacy::is_ascii_letter(b) || privacy::is_ascii_digit(b) || c == '-' || c == '.' || c == '_' ||
            c == '~' || c == '[' || c == ']')
            out += c;
        else
            out += fmt::format("%{:02X}", b);
    }
    return out;
}

}  // namespace

json::Value preview_json(const ConsentPreview& preview) {
    json::Value j = json::Value::object();
    j["text"] = preview.text;
    j["masked"] = preview.masked;
    j["unmasked"] = preview.unmasked;
    j["blocked"] = preview.blocked ? json::Value(*preview.blocked) : json::Value(nullptr);
    return j;
}

bool Masked::nothing_left() const {
    for (Word word : words(text)) {
        std::string_view w = std::string_view(text).substr(word.start, word.end - word.start);
        if (std::find(placeholders.begin(), placeholders.end(), w) != placeholders.end()) continue;
        for (const auto& ch : privacy::chars(w))
            if (privacy::is_alnum(ch.c)) return false;
    }
    return true;
}

Masked mask_text(std::string_view text, bool strict) {
    (void)strict;  // widens the name rule, which the least form does not have yet
    std::vector<Span> spans;
    for (const auto& hit : tier2::find_email_addresses(text)) spans.push_back({"[email]", hit.start, hit.end});
    for (const auto& hit : tier2::find_phone_numbers(text)) spans.push_back({"[phone]", hit.start, hit.end});
    auto covered = [&](std::size_t start, std::size_t end) {
        return std::any_of(spans.begin(), spans.end(), [&](const Span& s) { return s.start <= start && end <= s.end; });
    };
    std::vector<Span> ids;
    for (Word word : words(text)) {
        auto [start, end] = core_of(text, word);
        if (end - start < 6 || covered(start, end)) continue;
        std::string_view core = text.substr(start, end - start);
        if (std::all_of(core.begin(), core.end(), [](char c) { return privacy::is_ascii_digit(c); }))
            ids.push_back({"[id]", word.start, word.end});
    }
    spans.insert(spans.end(), ids.begin(), ids.end());
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.start != b.start ? a.start < b.start : a.end > b.end;
    });
    Masked out;
    std::size_t cursor = 0;
    for (const auto& span : spans) {
        if (span.start < cursor || span.end <= span.start) continue;
        out.text.append(text.substr(cursor, span.start - cursor));
        out.text.append(span.placeholder);
        ++out.replaced;
        cursor = span.end;
    }
    out.text.append(text.substr(cursor));
    return out;
}

Masked mask_url(std::string_view address) {
    std::size_t scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos) return mask_text(address, true);
    std::size_t host_end = address.find_first_of("/?#", scheme_end + 3);
    if (host_end == std::string_view::npos) host_end = address.size();
    Masked out;
    out.text = std::string(address.substr(0, host_end));
    std::string_view tail = address.substr(host_end);
    std::size_t q = tail.find('?');
    std::string_view path = q == std::string_view::npos ? tail : tail.substr(0, q);

    auto masked_piece = [&](std::string_view piece) {
        Masked m = mask_text(percent_decode(piece), true);
        out.replaced += m.replaced;
        return percent_encode(m.text);
    };
    std::string masked_path;
    for (std::size_t from = 0;;) {
        std::size_t slash = path.find('/', from);
        std::string_view segment = path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
        std::string decoded = percent_decode(segment);
        bool has_letter = false;
        std::size_t uppers = 0, digits = 0;
        for (const auto& ch : privacy::chars(decoded)) {
            has_letter = has_letter || privacy::is_alphabetic(ch.c);
            uppers += ch.c >= 'A' && ch.c <= 'Z' ? 1 : 0;
            digits += privacy::is_ascii_digit(ch.c) ? 1 : 0;
        }
        if (decoded.empty()) {
        } else if (decoded.find('@') != std::string::npos) {
            masked_path += masked_piece(segment);
        } else if (has_letter && (decoded.find_first_of("+-._") != std::string::npos || uppers > 1)) {
            masked_path += "[name]", ++out.replaced;
        } else if (!has_letter && digits >= 6) {
            masked_path += "[name]", ++out.replaced;
        } else {
            masked_path += masked_piece(segment);
        }
        if (slash == std::string_view::npos) break;
        masked_path += '/';
        from = slash + 1;
    }
    out.text += masked_path;
    if (q != std::string_view::npos) {
        std::string_view query = tail.substr(q + 1);
        std::string masked_query;
        for (std::size_t from = 0;;) {
            std::size_t amp = query.find('&', from);
            std::string_view piece = query.substr(from, amp == std::string_view::npos ? std::string_view::npos : amp - from);
            std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) masked_query += masked_piece(piece);
            else masked_query += percent_encode(percent_decode(piece.substr(0, eq))) + "=" + masked_piece(piece.substr(eq + 1));
            if (amp == std::string_view::npos) break;
            masked_query += '&';
            from = amp + 1;
        }
        out.text += "?" + masked_query;
    }
    return out;
}

}  // namespace tolvar::web_search::mask
