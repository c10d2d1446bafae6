#include "chat/bring.h"

#include <array>
#include <utility>
#include <vector>

#include "chat/change_wording.h"
#include "chat/rows.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat::bring {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

constexpr std::array<Pair, 5> first_opposites{{{"short", "long"}, {"tea", "coffee"}, {"hot", "cold"},
                                               {"morning", "evening"}, {"yes", "no"}}};
constexpr std::array<Pair, 45> second_opposites{{
    {"short", "long"},   {"big", "small"},     {"large", "small"},   {"hot", "cold"},       {"warm", "cool"},
    {"early", "late"},   {"always", "never"},  {"more", "less"},     {"many", "few"},       {"fast", "slow"},
    {"high", "low"},     {"loud", "quiet"},    {"bright", "dark"},   {"light", "dark"},     {"light", "heavy"},
    {"wet", "dry"},      {"clean", "dirty"},   {"full", "empty"},    {"open", "closed"},    {"good", "bad"},
    {"best", "worst"},   {"better", "worse"},  {"happy", "sad"},     {"love", "hate"},      {"like", "dislike"},
    {"yes", "no"},       {"true", "false"},    {"on", "off"},        {"near", "far"},       {"cheap", "expensive"},
    {"easy", "hard"},    {"strong", "weak"},   {"old", "new"},       {"young", "old"},      {"قصير", "طويل"},
    {"छोटा", "लंबा"},    {"corto", "largo"},   {"court", "long"},    {"kurz", "lang"},      {"curto", "longo"},
    {"kısa", "uzun"},    {"pendek", "panjang"}, {"短い", "長い"},    {"短", "长"},           {"مختصر", "لمبا"},
}};

template <std::size_t N>
bool opposite(const std::array<Pair, N>& table, std::string_view a, std::string_view b) {
    for (const auto& [x, y] : table)
        if ((a == x && b == y) || (a == y && b == x)) return true;
    return false;
}

std::string normalized_fact(std::string_view text) {
    std::string_view t = utf8::trim(text);
    while (!t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == '?')) t.remove_suffix(1);
    return text::lower(t);
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> out;
    for (auto w : text::split_white_space(text)) out.emplace_back(w);
    return out;
}

// The part before " is ", " are " or ": ", trimmed; none under two words.
std::optional<std::string> subject_of(std::string_view normalized) {
    std::size_t cut = normalized.find(" is ");
    if (cut == std::string_view::npos) cut = normalized.find(" are ");
    if (cut == std::string_view::npos) cut = normalized.find(": ");
    std::string subject(utf8::trim(normalized.substr(0, cut)));
    if (text::split_white_space(subject).size() < 2) return std::nullopt;
    return subject;
}

// The index where two equal-length lists differ, when they differ at exactly one.
std::optional<std::size_t> single_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return std::nullopt;
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) {
            if (at) return std::nullopt;
            at = i;
        }
    return at;
}

bool ascii_digits(std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Lower-cased, split at white space, each word trimmed of non-letters-or-digits (empty kept).
std::vector<std::string> trimmed_words(std::string_view text) {
    const std::string lowered = text::lower(text);
    const auto tokens = text::split_white_space(lowered);
    std::vector<std::string> out;
    for (auto token : tokens) {
        auto words = change_wording::lowercase_words(token);
        out.push_back(words.empty() ? std::string() : words.front());
    }
    return out;
}

}  // namespace

json::Value to_json(const KnownMatch& m) {
    return json::Value{{"memoryId", m.memory_id}, {"text", m.text},
                       {"relation", m.relation == Relation::same ? "same" : "conflict"}};
}

bool contradicts(std::string_view stored, std::string_view proposed) {
    const std::string ns = normalized_fact(stored), np = normalized_fact(proposed);
    // a. The same "my … is …" attribute.
    const auto ps = change_wording::parse_statement(change_wording::first_person_words(ns));
    const auto pp = change_wording::parse_statement(change_wording::first_person_words(np));
    bool try_subject = true;
    if (ps && pp) {
        if (ps->owner == pp->owner && ps->attribute == pp->attribute) return true;
        try_subject = false;
    }
    // b. The same subject of at least two words.
    if (try_subject) {
        auto a = subject_of(ns), b = subject_of(np);
        if (a && b && *a == *b) return true;
    }
    // c. One word swapped for its opposite.
    {
        const auto ws = split_words(ns), wp = split_words(np);
        if (auto at = single_difference(ws, wp); at && opposite(first_opposites, ws[*at], wp[*at])) return true;
    }
    // d. The longer table, over words as written.
    {
        const auto ws = trimmed_words(stored), wp = trimmed_words(proposed);
        if (ws.size() > 2)
            if (auto at = single_difference(ws, wp);
                at && !ascii_digits(ws[*at]) && !ascii_digits(wp[*at]) && opposite(second_opposites, ws[*at], wp[*at]))
                return true;
    }
    // e. A change said in words.
    return change_wording::states_change(stored, proposed);
}

Result<std::optional<KnownMatch>> known_match(db::Connection& conn, std::string_view proposed) {
    const std::string wanted = normalized_fact(proposed);
    auto stmt = TRY(rows::bound(conn,
                                "SELECT m.id, mv.content FROM memory m JOIN memory_version mv ON mv.id = "
                                "m.current_version_id WHERE m.status = 'active'"));
    std::optional<KnownMatch> conflict;
    while (TRY(rows::step(stmt))) {
        // Forget empties the words; a NULL content matches nothing.
        if (stmt.is_null(1)) continue;
        std::string content = stmt.text(1);
        if (normalized_fact(content) == wanted) return KnownMatch{stmt.text(0), std::move(content), Relation::same};
        if (!conflict && contradicts(content, proposed))
            conflict = KnownMatch{stmt.text(0), std::move(content), Relation::conflict};
    }
    return conflict;
}

}  // namespace tolvar::chat::bring
