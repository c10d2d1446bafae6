#include "web_search/mask.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "ascii.h"
#include "privacy/chars.h"
#include "privacy/tier2.h"
#include "utf8.h"

namespace tolvar::web_search::mask {
namespace {

constexpr std::array<std::string_view, 5> placeholders{"[email]", "[phone]", "[address]", "[name]", "[id]"};

struct Word {
    std::size_t start, end;
};

std::vector<Word> words(std::string_view text) {
    std::vector<Word> out;
    constexpr std::size_t none = std::string_view::npos;
    std::size_t start = none;
    for (const auto& ch : privacy::chars(text)) {
        bool space = utf8::is_white_space(ch.c);
        if (space && start != none) out.push_back({start, ch.at}), start = none;
        if (!space && start == none) start = ch.at;
    }
    if (start != none) out.push_back({start, text.size()});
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

std::string_view core_text(std::string_view text, std::pair<std::size_t, std::size_t> core) {
    return text.substr(core.first, core.second - core.first);
}
std::size_t start_of(const Span& s) { return s.start; }
std::size_t end_of(const Span& s) { return s.end; }
std::size_t start_of(const std::pair<std::size_t, std::size_t>& s) { return s.first; }
std::size_t end_of(const std::pair<std::size_t, std::size_t>& s) { return s.second; }

constexpr std::array<std::string_view, 82> common_words{
    "i", "i'm", "i've", "i'll", "i'd", "a", "an", "the", "and", "or", "but", "if", "of", "to", "in", "on", "at",
    "for", "with", "from", "by", "is", "are", "was", "were", "be", "do", "does", "did", "can", "could", "should",
    "would", "will", "may", "must", "my", "our", "your", "it", "its", "this", "that", "these", "those", "how",
    "what", "when", "where", "which", "who", "why", "best", "top", "new", "cheap", "cheapest", "near", "nearby",
    "open", "now", "today", "tomorrow", "weather", "price", "prices", "vs", "ok", "okay", "ai", "pdf", "url",
    "http", "https", "faq", "diy", "tv", "api", "gps", "wi-fi", "wifi", "tolvar"};

constexpr std::array<std::string_view, 122> place_names{
    "Africa", "Antarctica", "Arctic", "Asia", "Australia", "Europe", "Sahara", "Amazon", "Andes", "Alps",
    "Himalayas", "Sahel", "Balkans", "Caucasus", "Scandinavia", "Mediterranean", "Caribbean", "Pacific",
    "Atlantic", "Indian", "Argentina", "Austria", "Belgium", "Bolivia", "Brazil", "Canada", "Chile", "China",
    "Colombia", "Denmark", "Egypt", "Ethiopia", "Finland", "France", "Germany", "Ghana", "Greece", "Hungary",
    "Iceland", "India", "Indonesia", "Ireland", "Israel", "Italy", "Jamaica", "Japan", "Jordan", "Kenya",
    "Malaysia", "Mexico", "Morocco", "Netherlands", "New Zealand", "Nigeria", "Norway", "Pakistan", "Peru",
    "Poland", "Portugal", "Romania", "Russia", "Senegal", "Singapore", "Spain", "Sweden", "Switzerland", "Syria",
    "Thailand", "Tunisia", "Turkey", "Ukraine", "Vietnam", "Zimbabwe", "Amsterdam", "Athens", "Baghdad",
    "Barcelona", "Beijing", "Berlin", "Bern", "Bogota", "Boston", "Brussels", "Budapest", "Buenos Aires", "Cairo",
    "Chicago", "Copenhagen", "Delhi", "Dublin", "Edinburgh", "Geneva", "Hamburg", "Hanoi", "Lisbon", "London",
    "Madrid", "Manila", "Marrakesh", "Melbourne", "Mumbai", "Munich", "Nairobi", "Oslo", "Paris", "Porto",
    "Prague", "Reykjavik", "Riga", "Rio de Janeiro", "Rome", "Seoul", "Stockholm", "Sydney", "Taipei", "Tallinn",
    "Tokyo", "Toronto", "Vienna", "Warsaw", "Wellington", "Zurich"};

constexpr std::array<std::string_view, 26> street_words{
    "street", "st", "road", "rd", "avenue", "ave", "lane", "ln", "boulevard", "blvd", "way", "drive", "dr",
    "square", "sq", "place", "pl", "close", "court", "ct", "terrace", "path", "rua", "avenida", "alameda", "praca"};

// Built once, on first use; only read afterwards.
const std::vector<std::string>& lower_places() {
    static const std::vector<std::string> places = [] {
        std::vector<std::string> out;
        for (auto place : place_names) out.push_back(privacy::lower_full(place));
        return out;
    }();
    return places;
}

// Every single word of the place names, lower-cased.
const std::vector<std::string>& lower_place_words() {
    static const std::vector<std::string> place_words = [] {
        std::vector<std::string> out;
        for (const auto& place : lower_places())
            for (std::size_t from = 0;;) {
                const std::size_t space = place.find(' ', from);
                out.push_back(place.substr(from, space == std::string::npos ? std::string::npos : space - from));
                if (space == std::string::npos) break;
                from = space + 1;
            }
        return out;
    }();
    return place_words;
}

bool is_street_word(std::string_view lower) {
    return std::find(street_words.begin(), street_words.end(), lower) != street_words.end();
}

// A common word, a whole place name or one word of a place name.
bool is_common(std::string_view lower) {
    if (std::find(common_words.begin(), common_words.end(), lower) != common_words.end()) return true;
    const auto& places = lower_places();
    if (std::find(places.begin(), places.end(), lower) != places.end()) return true;
    const auto& words = lower_place_words();
    return std::find(words.begin(), words.end(), lower) != words.end();
}

// An upper-case letter, then lower-case letters, "'" and "-"; a part after
// "'" or "-" may begin with a capital again (O'Brien, Jean-Luc), one run
// without a mark may not (McDonald).
bool name_shaped(std::string_view word) {
    const auto cs = privacy::chars(word);
    if (cs.empty() || !u_isupper(static_cast<UChar32>(cs[0].c))) return false;
    for (std::size_t i = 1; i < cs.size(); ++i) {
        const char32_t c = cs[i].c;
        if (c == '\'' || c == '-' || u_islower(static_cast<UChar32>(c))) continue;
        const char32_t before = cs[i - 1].c;
        if ((before == '\'' || before == '-') && u_isupper(static_cast<UChar32>(c))) continue;
        return false;
    }
    return true;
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
    std::vector<Span> spans;
    for (const auto& hit : tier2::find_email_addresses(text)) spans.push_back({"[email]", hit.start, hit.end});
    for (const auto& hit : tier2::find_phone_numbers(text)) spans.push_back({"[phone]", hit.start, hit.end});
    const std::vector<Word> ws = words(text);
    const std::size_t n = ws.size();
    std::vector<std::pair<std::size_t, std::size_t>> cores;
    std::vector<std::string> lowered;
    for (Word w : ws) {
        cores.push_back(core_of(text, w));
        lowered.push_back(privacy::lower_full(core_text(text, cores.back())));
    }
    using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
    auto inside = [](const auto& list, std::pair<std::size_t, std::size_t> core) {
        return std::any_of(list.begin(), list.end(),
                           [&](const auto& s) { return start_of(s) <= core.first && core.second <= end_of(s); });
    };
    auto all_digits = [&](std::size_t i) {
        std::string_view c = core_text(text, cores[i]);
        return std::all_of(c.begin(), c.end(), [](char ch) { return privacy::is_ascii_digit(ch); });
    };

    // Street addresses: a house number, a street word among the next four
    // words, and at most three words after it.
    Pairs addresses;
    for (std::size_t i = 0; i < n;) {
        const std::size_t length = cores[i].second - cores[i].first;
        if (length < 1 || length > 5 || !all_digits(i) || inside(spans, cores[i])) {
            ++i;
            continue;
        }
        std::optional<std::size_t> street;
        for (std::size_t s = i + 1; s <= i + 4 && s < n && !street; ++s)
            if (is_street_word(lowered[s])) street = s;
        if (!street) {
            ++i;
            continue;
        }
        std::size_t e = *street;
        for (std::size_t k = *street + 1; k <= *street + 3 && k < n; ++k) {
            if (cores[k].first == cores[k].second || all_digits(k)) break;
            e = k;
            if (text.substr(ws[k].start, ws[k].end - ws[k].start).ends_with(',')) break;
        }
        addresses.emplace_back(ws[i].start, cores[e].second);
        i = e + 1;
    }

    // Personal names: runs of name-shaped words, or one word that decides alone.
    auto blocked = [&](std::size_t i) {
        return is_street_word(lowered[i]) || inside(spans, cores[i]) || inside(addresses, cores[i]);
    };
    auto comma_beside = [&](std::size_t i) {
        return utf8::trim(text.substr(0, ws[i].start)).ends_with(',') ||
               utf8::trim(text.substr(ws[i].end)).starts_with(',');
    };
    const bool others = !spans.empty() || !addresses.empty();
    Pairs names;
    for (std::size_t l = 0; l < n;) {
        if (!name_shaped(core_text(text, cores[l])) || blocked(l)) {
            ++l;
            continue;
        }
        std::size_t r = l, m = l + 1;
        for (; m < n; ++m) {
            if (!name_shaped(core_text(text, cores[m])) || blocked(m) || is_common(lowered[m])) break;
            r = m;
        }
        const std::size_t next = m;
        const std::pair<std::size_t, std::size_t> candidate{ws[l].start, cores[r].second};
        if (is_place_name(text.substr(candidate.first, candidate.second - candidate.first))) {
            l = next;
            continue;
        }
        const bool first_common = is_common(lowered[l]);
        if ((r > l && !first_common) || (!first_common && (strict || (others && comma_beside(l))))) {
            names.push_back(candidate);
            l = next;
        } else {
            ++l;
        }
    }
    for (auto [start, end] : addresses) spans.push_back({"[address]", start, end});
    for (auto [start, end] : names) spans.push_back({"[name]", start, end});

    // Identifying numbers: six or more digits, the whole word replaced.
    std::vector<Span> ids;
    for (std::size_t i = 0; i < n; ++i)
        if (cores[i].second - cores[i].first >= 6 && all_digits(i) && !inside(spans, cores[i]))
            ids.push_back({"[id]", ws[i].start, ws[i].end});
    spans.insert(spans.end(), ids.begin(), ids.end());
    return replace(text, std::move(spans));
}

Masked replace(std::string_view text, std::vector<Span> spans) {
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

bool is_place_name(std::string_view text) {
    const std::string lower = privacy::lower_full(utf8::trim(text));
    const auto& places = lower_places();
    return std::find(places.begin(), places.end(), lower) != places.end();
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
            uppers += u_isupper(static_cast<UChar32>(ch.c)) ? 1 : 0;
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
