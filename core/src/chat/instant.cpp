/*
 * Finds personal facts by cutting a message into sentences and matching each one's opening words
 * against tables. find_facts trims a sentence, drops questions, task requests and chit-chat, cuts
 * it at a marker, then passes it to arabic_kind or english_fact. Matching runs on folded copies
 * while facts and spans start from the original text, so a position is carried back by character
 * count, by Folded's offsets or, where the byte lengths agree, unchanged. Cuts after the first
 * trim take only from the end, which keeps the recorded start right.
 */
#include "chat/instant.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "chat/capture.h"
#include "chat/instant_tables.h"
#include "chat/remember_rewrite.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat::instant {
namespace {

using Table = std::span<const std::string_view>;
using capture::among;

std::string encoded(char32_t c) {
    std::string out;
    utf8::append(out, c);
    return out;
}

bool is_upper(char32_t c) { return (c >= U'A' && c <= U'Z') || text::lower_char(c) != encoded(c); }
bool is_lower(char32_t c) { return text::is_alphabetic(c) && text::upper_char(c) != encoded(c); }
bool is_letter(char32_t c) { return (c < 0x80 && std::isalpha(static_cast<int>(c))) || text::is_alphabetic(c); }

char32_t first_char(std::string_view s) {
    std::size_t at = 0;
    return s.empty() ? U'\0' : utf8::next_lossy(s, at);
}

// Lower-cased with the curly single quotes read as "'".
std::string folded_quotes(std::string_view s) {
    std::string out;
    const std::string lower = text::lower(s);
    std::size_t at = 0;
    while (at < lower.size()) {
        const std::size_t from = at;
        const char32_t c = utf8::next_lossy(lower, at);
        // A curly quote shrinks from three bytes to one, so byte offsets in the result need not
        // fit the input.
        if (c == U'\u2018' || c == U'\u2019') out += '\'';
        else out.append(lower, from, at - from);
    }
    return out;
}

// Drops characters of `set` from the end, one whole character at a time: the step back over
// continuation bytes (10xxxxxx) finds where a multi-byte mark such as '،' begins. An input made
// only of such characters comes back empty.
std::string_view strip_tail(std::string_view s, std::u32string_view set) {
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t at = start;
        if (set.find(utf8::next_lossy(s, at)) == std::u32string_view::npos) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

// The first match in table order wins, not the longest, so a longer prefix is found only when it
// stands before a shorter one that begins it.
std::optional<std::string_view> prefix_of(std::string_view text, Table table) {
    for (auto p : table)
        if (text.starts_with(p)) return p;
    return std::nullopt;
}

std::size_t earliest(std::string_view text, Table markers) {
    std::size_t best = std::string_view::npos;
    for (auto m : markers) best = std::min(best, text.find(m));
    return best;
}

// A period of an abbreviation before a lower-case word, or between digits.
bool joins(std::string_view earlier, std::string_view next) {
    if (!earlier.ends_with('.')) return false;
    const auto before = earlier.substr(0, earlier.size() - 1);
    const auto lead = next.find_first_not_of(" \t");
    if (lead == std::string_view::npos) return false;
    const char32_t c = first_char(next.substr(lead));
    const auto cut = before.find_last_of(" \t\r\n");
    const auto word = cut == std::string_view::npos ? before : before.substr(cut + 1);
    if (is_lower(c) && among(tables::ABBREVIATIONS, text::lower(word))) return true;
    return !before.empty() && std::isdigit(static_cast<unsigned char>(before.back())) && c < 0x80 &&
           std::isdigit(static_cast<int>(c));
}

std::vector<capture::Span> rejoined_sentences(std::string_view text) {
    std::vector<capture::Span> out;
    // Each span is tested against the last one kept, already merged text included, so a run of
    // joined pieces grows into a single span. Only the end moves, which keeps the text between two
    // pieces inside the span.
    for (auto [b, e] : capture::sentence_spans(text)) {
        if (!out.empty() && joins(text.substr(out.back().first, out.back().second - out.back().first),
                                  text.substr(b, e - b)))
            out.back().second = e;
        else
            out.emplace_back(b, e);
    }
    return out;
}

std::string_view cut_arabic(std::string_view s) {
    const auto folded = normalize_arabic(s);
    const auto at = earliest(folded.text, tables::ARABIC_MARKERS);
    if (at == std::string_view::npos) return s;
    // `at` counts bytes of the folded text; the number of characters before it indexes offsets,
    // which gives the byte in `s` where the marker begins.
    return s.substr(0, folded.offsets[utf8::char_count(std::string_view(folded.text).substr(0, at))]);
}

std::string_view cut_english(std::string_view s) {
    const auto lower = folded_quotes(s);
    // If lower-casing changed the number of characters, as the full Unicode mapping does for 'İ',
    // positions no longer line up between the two texts, so the sentence stays uncut.
    if (utf8::char_count(lower) != utf8::char_count(s)) return s;
    const auto at = earliest(lower, tables::ENGLISH_MARKERS);
    if (at == std::string::npos) return s;
    return utf8::first_chars(s, utf8::char_count(std::string_view(lower).substr(0, at)));
}

std::vector<std::string_view> words_of(std::string_view s) { return text::split_white_space(s); }

// Expects text already through normalize_arabic, since the tables are compared byte for byte. One
// blocking word anywhere ends the search. The prefixes are then tried in a fixed order: a name or
// father lead that matches but fails its own checks ends the search, while a family lead that
// fails lets the later ones try.
std::optional<Kind> arabic_kind(std::string_view folded) {
    for (auto word : words_of(folded)) {
        for (std::string_view mark : {"،", ",", ".", "!"}) {
            while (word.starts_with(mark)) word.remove_prefix(mark.size());
            while (word.ends_with(mark)) word.remove_suffix(mark.size());
        }
        if (among(tables::ARABIC_BLOCKING, word)) return std::nullopt;
    }
    const auto rest_words = [&](std::string_view prefix) { return words_of(folded.substr(prefix.size())); };

    if (auto p = prefix_of(folded, tables::AR_NAME)) {
        const auto name = rest_words(*p);
        if (name.empty() || name.size() > 3) return std::nullopt;
        for (auto word : name) {
            if (among(tables::NON_NAMES, word)) return std::nullopt;
            for (std::size_t at = 0; at < word.size();) {
                const char32_t c = utf8::next_lossy(word, at);
                if (!is_letter(c) && c != U'\u200C') return std::nullopt;
            }
        }
        return Kind::name;
    }
    if (prefix_of(folded, tables::AR_PLACE)) return Kind::place;
    if (prefix_of(folded, tables::AR_BIRTHDAY)) return Kind::birthday;
    if (auto p = prefix_of(folded, tables::AR_FAMILY)) {
        const auto rest = rest_words(*p);
        if (!rest.empty() && rest.size() <= 6 && !among(tables::AR_FAMILY_NOT_FIRST, rest.front())) return Kind::family;
    }
    if (auto p = prefix_of(folded, tables::AR_FATHER)) {
        const auto rest = rest_words(*p);
        if (!rest.empty() && among(tables::AR_FATHER_NEXT, rest.front())) return Kind::family;
        return std::nullopt;
    }
    if (prefix_of(folded, tables::AR_HEALTH)) return Kind::health;
    if (prefix_of(folded, tables::AR_LANGUAGE)) return Kind::language;
    if (prefix_of(folded, tables::AR_UNITS)) return Kind::units;
    if (prefix_of(folded, tables::AR_PREFERENCE)) return Kind::preference;
    if (auto p = prefix_of(folded, tables::AR_PREFER)) {
        // A digit anywhere in the sentence, ASCII or Arabic-Indic, rules the preference out.
        for (std::size_t at = 0; at < folded.size();) {
            const char32_t c = utf8::next_lossy(folded, at);
            if ((c >= U'0' && c <= U'9') || (c >= U'\u0660' && c <= U'\u0669')) return std::nullopt;
        }
        const auto rest = rest_words(*p);
        if (rest.empty() || rest.size() > 4) return std::nullopt;
        auto first = rest.front();
        if (first.size() > 3 && first.starts_with("ال")) first.remove_prefix(std::string_view("ال").size());
        if (among(tables::AR_PREFER_NOUNS, first)) return std::nullopt;
        if (std::ranges::any_of(rest, [](auto w) { return among(tables::AR_PREFER_NOT_WORDS, w); })) return std::nullopt;
        return Kind::preference;
    }
    return std::nullopt;
}

// Takes text from folded_quotes and tries the kinds in order, so a sentence fitting two gets the
// earlier. A place or dislike lead followed only by filler is passed over, and the later kinds
// still get their turn.
std::optional<Kind> english_kind(std::string_view lower) {
    if (auto p = prefix_of(lower, tables::EN_PLACE); p && !is_filler(lower.substr(p->size()))) return Kind::place;
    if (prefix_of(lower, tables::EN_BIRTHDAY)) return Kind::birthday;
    if (lower.starts_with("my ")) {
        const auto rest = lower.substr(3);
        // The relation is the single word after "my ": in "my sister is a nurse" `rest` splits
        // into "sister" and the tail "is a nurse", and both must match their tables.
        if (const auto space = rest.find(' '); space != std::string_view::npos) {
            const auto tail = rest.substr(space + 1);
            if (among(tables::EN_RELATIONS, rest.substr(0, space)) && tail.size() > 2 &&
                prefix_of(tail, tables::EN_RELATION_TAILS))
                return Kind::family;
        }
    }
    if (prefix_of(lower, tables::EN_HEALTH)) return Kind::health;
    if (prefix_of(lower, tables::EN_LANGUAGE)) return Kind::language;
    if (auto p = prefix_of(lower, tables::EN_UNITS_LEADS); p && prefix_of(lower.substr(p->size()), tables::EN_UNITS))
        return Kind::units;
    if (auto p = prefix_of(lower, tables::EN_DISLIKE_LEADS); p && !is_filler(lower.substr(p->size())))
        return Kind::preference;
    if (prefix_of(lower, tables::EN_FAVOURITE)) return Kind::preference;
    return std::nullopt;
}

// Strips what is neither letter nor digit from both ends and keeps it inside: "(was)," gives
// "was", "don't" stays whole. A word without letters or digits gives an empty view.
std::string_view core_of(std::string_view word) {
    const auto alnum = [](char32_t c) { return is_letter(c) || text::is_numeric(c) || (c < 0x80 && std::isdigit(int(c))); };
    std::size_t from = 0;
    while (from < word.size()) {
        std::size_t at = from;
        if (alnum(utf8::next_lossy(word, at))) break;
        from = at;
    }
    std::size_t to = from, at = from;
    while (at < word.size()) {
        if (alnum(utf8::next_lossy(word, at))) to = at;
    }
    return word.substr(from, to - from);
}

// «I was born» reads «I were born» so the rewrite gives «You were born».
std::string with_were(std::string_view sentence) {
    std::string out;
    std::string_view previous;
    for (auto word : words_of(sentence)) {
        std::string w(word);
        const auto core = core_of(word);
        if (text::lower(core) == "was" && text::lower(core_of(previous)) == "i")
            w.replace(w.find(core), core.size(), "were");
        // Words come back joined by single spaces, so runs of white space shrink; the span is
        // taken from the untouched sentence, not from this copy.
        if (!out.empty()) out += ' ';
        out += w;
        previous = word;
    }
    return out;
}

// `s` is a cut sentence and `start` its byte offset in the message. A hedge anywhere rejects it; a
// stated name is tried before the other kinds, and its span covers the whole of `s`.
std::optional<Found> english_fact(std::string_view s, std::size_t start) {
    const auto lower = folded_quotes(s);
    if (std::ranges::any_of(tables::HEDGES, [&](auto h) { return lower.find(h) != std::string::npos; }))
        return std::nullopt;
    if (auto name = stated_name(s))
        return Found{fmt::format("Your name is {}.", *name), fmt::format("{}:{}", start, start + s.size()), Kind::name};
    const auto kind = english_kind(lower);
    if (!kind) return std::nullopt;
    std::string_view fact = s;
    // `at` is a byte offset in the folded copy, so it is used on `s` only when folding kept the
    // byte length; a sentence shortened by a curly quote stays uncut.
    if (*kind == Kind::place && lower.size() == s.size())
        if (const auto at = earliest(lower, tables::PLACE_COMPANIONS); at != std::string::npos) fact = s.substr(0, at);
    return Found{remember_rewrite::second_person(with_were(fact)), fmt::format("{}:{}", start, start + fact.size()),
                 *kind};
}

}  // namespace

Folded normalize_arabic(std::string_view text) {
    Folded out;
    out.text.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t from = at;
        char32_t c = utf8::next_lossy(text, at);
        if (c >= U'\u064B' && c <= U'\u0652') continue;
        if (c == U'\u0622' || c == U'\u0623' || c == U'\u0625') c = U'\u0627';
        utf8::append(out.text, c);
        // One offset is stored per character kept: "أَب" gives "اب" with offsets 0 and 4, since
        // the alef and its dropped vowel mark take two bytes each.
        out.offsets.push_back(from);
    }
    return out;
}

bool is_filler(std::string_view text) {
    return std::ranges::all_of(capture::words(text), [](const std::string& w) {
        return among(capture::STOP_WORDS, w) || among(capture::CONTRACTIONS, w) || among(capture::VAGUE_WORDS, w) ||
               w == "really" || w == "much";
    });
}

std::optional<std::string> stated_name(std::string_view sentence) {
    const auto lower = folded_quotes(sentence);
    auto prefix = prefix_of(lower, tables::NAME_PREFIXES_FREE);
    // Prefixes of the second table count only when each name word begins with a capital; the first
    // table takes any case and goes first.
    const bool cased = !prefix;
    if (!prefix) prefix = prefix_of(lower, tables::NAME_PREFIXES_CASED);
    if (!prefix) return std::nullopt;
    // The prefix is measured in characters, because a curly quote takes three bytes in the
    // sentence and one in the folded prefix.
    auto rest = sentence.substr(utf8::first_chars(sentence, utf8::char_count(*prefix)).size());
    rest = rest.substr(0, rest.find_first_of(",:;"));
    const auto words = words_of(rest);
    if (words.empty() || words.size() > 3) return std::nullopt;
    bool all_adjectives = true;
    std::string out;
    for (auto word : words) {
        const char32_t first = first_char(word);
        if (!is_letter(first) || (cased && !is_upper(first))) return std::nullopt;
        for (std::size_t at = 0; at < word.size();) {
            const char32_t c = utf8::next_lossy(word, at);
            if (!is_letter(c) && c != U'\'' && c != U'\u2019' && c != U'-') return std::nullopt;
        }
        const auto lowered = text::lower(word);
        if (among(tables::NON_NAMES, lowered)) return std::nullopt;
        all_adjectives = all_adjectives && among(tables::CALL_ME_ADJECTIVES, lowered);
        std::size_t after_first = 0;
        utf8::next_lossy(word, after_first);
        if (!out.empty()) out += ' ';
        out += text::upper_char(first);
        out += word.substr(after_first);
    }
    // After "call me " a run of nothing but listed adjectives is no name; one other word among
    // them is enough to keep it.
    if (*prefix == "call me " && all_adjectives) return std::nullopt;
    return out;
}

std::vector<Found> find_facts(std::string_view text, bool arabic) {
    static constexpr std::u32string_view cleaned_tail = U" !,.?\u061F\u060C";
    static constexpr std::u32string_view cut_tail = U" !,.\u060C";
    std::vector<Found> out;
    for (auto [b, e] : rejoined_sentences(text)) {
        const auto raw = text.substr(b, e - b);
        auto s = utf8::trim(raw);
        // This relies on trim returning a view into `raw`: the pointer difference is the number of
        // leading bytes it dropped.
        const std::size_t start = b + static_cast<std::size_t>(s.data() - raw.data());
        s = utf8::trim(strip_tail(s, cleaned_tail));
        const auto length = utf8::char_count(s);
        if (length < 6 || length > 200) continue;
        // The whole sentence is searched, because strip_tail has already taken a closing question
        // mark off `s`.
        if (raw.find('?') != std::string_view::npos || raw.find("؟") != std::string_view::npos) continue;
        if (capture::is_task_request(s) || capture::is_chit_chat(s)) continue;
        s = utf8::trim(strip_tail(arabic ? cut_arabic(s) : cut_english(s), cut_tail));
        // The cut may have left too little, so the length is tested again: at least six characters
        // must remain.
        if (utf8::char_count(s) <= 5) continue;
        if (arabic) {
            if (auto kind = arabic_kind(normalize_arabic(s).text))
                out.push_back({std::string(s) + ".", fmt::format("{}:{}", start, start + s.size()), *kind});
        } else if (capture::speaks_about_self(raw)) {
            if (auto found = english_fact(s, start)) out.push_back(std::move(*found));
        }
    }
    return out;
}

}  // namespace tolvar::chat::instant
