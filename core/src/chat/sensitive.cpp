#include "chat/sensitive.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "chat/sensitive_words.h"
#include "privacy/tier1.h"
#include "privacy/tier2.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat::sensitive {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Pieces of text cut at every character keep() refuses.
template <class Keep>
std::vector<std::string> cut(std::string_view text, Keep keep) {
    std::vector<std::string> out(1);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t from = at;
        char32_t c = utf8::next_lossy(text, at);
        if (keep(c)) {
            out.back().append(text.substr(from, at - from));
        } else if (!out.back().empty()) {
            out.emplace_back();
        }
    }
    if (out.back().empty()) out.pop_back();
    return out;
}

std::vector<std::string> words_of(std::string_view lowered) {
    auto pieces = cut(lowered, [](char32_t c) {
        return text::is_alphabetic(c) || text::is_numeric(c) || c == U'-' || c == U'\'';
    });
    std::vector<std::string> out;
    for (auto& piece : pieces) {
        std::string_view w = piece;
        while (!w.empty() && (w.front() == '-' || w.front() == '\'')) w.remove_prefix(1);
        while (!w.empty() && (w.back() == '-' || w.back() == '\'')) w.remove_suffix(1);
        if (w.empty()) continue;
        if (w.size() >= 2 && w.ends_with("'s")) w.remove_suffix(2);
        out.emplace_back(w);
    }
    return out;
}

// A table split into its phrases (entries holding a space, matched in the
// text) and its stems (matched at the start of a word), kept for lookup.
struct StemTable {
    std::vector<std::string_view> phrases;
    std::unordered_set<std::string_view> stems;
    std::size_t longest = 0;
};

template <class Table>
StemTable stem_table(const Table& table) {
    StemTable out;
    for (std::string_view entry : table) {
        if (contains(entry, " ")) {
            out.phrases.push_back(entry);
        } else {
            out.stems.insert(entry);
            out.longest = std::max(out.longest, entry.size());
        }
    }
    return out;
}

bool stem_or_phrase(const StemTable& table, const std::vector<std::string>& words, std::string_view lowered) {
    for (auto phrase : table.phrases)
        if (contains(lowered, phrase)) return true;
    for (std::string_view w : words)
        for (std::size_t n = 0; n <= std::min(w.size(), table.longest); ++n)
            if (table.stems.contains(w.substr(0, n))) return true;
    return false;
}

using WordSet = std::unordered_set<std::string_view>;

template <class Table>
WordSet word_set(const Table& table) {
    return WordSet(table.begin(), table.end());
}

bool exact_word(const WordSet& table, const std::vector<std::string>& words) {
    return std::ranges::any_of(words, [&](std::string_view w) { return table.contains(w); });
}

// A table's entries folded once; classify runs per proposal, hundreds at a time.
template <class Table>
std::vector<std::string> folded_table(const Table& table) {
    std::vector<std::string> out;
    out.reserve(table.size());
    for (std::string_view entry : table) out.push_back(fold_arabic(entry));
    return out;
}

bool folded_substring(const std::vector<std::string>& folded_entries, std::string_view folded) {
    for (const auto& entry : folded_entries)
        if (contains(folded, entry)) return true;
    return false;
}

bool arabic_word(std::string_view folded) {
    static constexpr std::string_view clitics[] = {"وال", "بال", "لل", "ال", "و", "ب", "ل", "ف"};
    auto pieces = cut(folded, [](char32_t c) {
        return (c < 0x80 && ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'))) || text::is_alphabetic(c);
    });
    for (const auto& piece : pieces) {
        std::vector<std::string_view> candidates{piece};
        for (auto clitic : clitics)
            if (std::string_view(piece).starts_with(clitic)) candidates.push_back(std::string_view(piece).substr(clitic.size()));
        static const auto targets = folded_table(words::health_arabic_words);
        for (const auto& target : targets)
            for (auto c : candidates)
                if (c == target) return true;
    }
    return false;
}

const std::vector<std::string>& folded_health() {
    static const auto table = folded_table(words::health_folded);
    return table;
}
const std::vector<std::string>& folded_money() {
    static const auto table = folded_table(words::money_folded);
    return table;
}
const std::vector<std::string>& folded_other_person() {
    static const auto table = folded_table(words::other_person_folded);
    return table;
}

bool has_ascii_digit(std::string_view text) {
    for (char c : text)
        if (c >= '0' && c <= '9') return true;
    return false;
}

}  // namespace

std::string fold_arabic(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::size_t from = at;
        char32_t c = utf8::next_lossy(text, at);
        if ((c >= 0x064B && c <= 0x065F) || c == 0x0640 || c == 0x0670) continue;
        if (c == 0x0622 || c == 0x0623 || c == 0x0625 || c == 0x0671) c = 0x0627;
        else if (c == 0x0629) c = 0x0647;
        else if (c == 0x0649) c = 0x064A;
        else {
            out.append(text.substr(from, at - from));
            continue;
        }
        utf8::append(out, c);
    }
    return out;
}

std::optional<SensitiveCategory> classify(std::string_view input) {
    if (tier1::scan(input)) return SensitiveCategory::Secret;
    const std::string lowered = text::lower(input);
    const std::string folded = fold_arabic(input);
    const auto words = words_of(lowered);
    static const auto health_stems = stem_table(words::health_stems);
    static const auto money_stems = stem_table(words::money_stems);
    static const auto health_words = word_set(words::health_words);
    static const auto money_words = word_set(words::money_words);
    static const auto other_person_words = word_set(words::other_person_words);

    if (stem_or_phrase(health_stems, words, lowered) || exact_word(health_words, words) ||
        folded_substring(folded_health(), folded) || arabic_word(folded))
        return SensitiveCategory::Health;

    bool currency = false;
    for (auto sign : words::currency_signs) currency = currency || contains(input, sign);
    if (stem_or_phrase(money_stems, words, lowered) || (currency && has_ascii_digit(input)) ||
        exact_word(money_words, words) || folded_substring(folded_money(), folded))
        return SensitiveCategory::Money;

    if (!tier2::scan_and_redact(input).flags.empty()) return SensitiveCategory::Flagged;

    if (exact_word(other_person_words, words) || folded_substring(folded_other_person(), folded))
        return SensitiveCategory::OtherPerson;
    return std::nullopt;
}

}  // namespace tolvar::chat::sensitive
