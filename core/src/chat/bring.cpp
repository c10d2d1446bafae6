#include "chat/bring.h"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <unordered_set>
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

void normalize_fact_into(std::string_view text, std::string& out) {
    std::string_view t = utf8::trim(text);
    while (!t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == '?')) t.remove_suffix(1);
    change_wording::lower_into(t, out);
}

std::string normalized_fact(std::string_view text) {
    std::string out;
    normalize_fact_into(text, out);
    return out;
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
    const std::string lowered = change_wording::lower(text);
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

namespace {

std::string joined(const std::vector<std::string>& words, char separator) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += separator;
        out += words[i];
    }
    return out;
}

std::string attribute_key(const change_wording::Statement& s) {
    return joined(s.owner, ' ') + '\x1f' + joined(s.attribute, ' ');
}

template <std::size_t N>
void each_opposite(const std::array<Pair, N>& table, std::string_view word, auto&& visit) {
    for (const auto& [x, y] : table) {
        if (word == x) visit(y);
        else if (word == y) visit(x);
    }
}

}  // namespace

namespace {

// The byte lengths of one kind of key: a row's key of any other length
// meets none, so it is passed by without being copied or hashed.
class Lengths {
public:
    void add(std::size_t n) {
        if (n >= seen_.size()) seen_.resize(n + 1);
        seen_[n] = true;
        shortest_ = std::min(shortest_, n);
    }
    bool has(std::size_t n) const { return n < seen_.size() && seen_[n]; }
    bool any_up_to(std::size_t n) const { return shortest_ <= n; }

private:
    std::vector<bool> seen_;
    std::size_t shortest_ = std::numeric_limits<std::size_t>::max();
};

// The keys a proposal can meet, per rule: its words, its attribute, its
// subject, and its words with one swapped for an opposite.
struct Wanted {
    std::unordered_set<std::string> same, attribute, subject, words, trimmed;
    std::unordered_set<std::size_t> trimmed_sizes;
    Lengths same_lengths, subject_lengths, words_lengths;
    // The ASCII bytes the same, subject and word keys open with.
    std::array<bool, 128> openings{};
    bool any_parse = false;

    void opens(std::string_view key) {
        if (!key.empty() && static_cast<unsigned char>(key.front()) < 0x80) openings[key.front()] = true;
    }
    // Those keys each open as the row's normalised wording does, so a
    // wording that opens with an ASCII character none of them opens with
    // meets none of them, and is not lowered at all.
    bool may_open_a_key(std::string_view content) const {
        std::string_view t = utf8::trim(content);
        while (!t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == '?')) t.remove_suffix(1);
        if (t.empty() || static_cast<unsigned char>(t.front()) >= 0x80) return true;
        const char c = t.front();
        return openings[c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c];
    }
};

void each_variant(std::vector<std::string> words, bool second_table, auto&& visit) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string own = words[i];
        if (second_table && ascii_digits(own)) continue;
        auto swap = [&](std::string_view other) {
            words[i] = other;
            visit(words);
        };
        if (second_table) each_opposite(second_opposites, own, swap);
        else each_opposite(first_opposites, own, swap);
        words[i] = own;
    }
}

Wanted wanted_of(const std::vector<KnownMemories::Probe>& probes) {
    Wanted w;
    for (const auto& p : probes) {
        w.same.insert(p.normalized);
        w.same_lengths.add(p.normalized.size());
        w.opens(p.normalized);
        if (p.attribute) {
            w.any_parse = true;
            w.attribute.insert(*p.attribute);
        }
        if (p.subject) {
            w.subject.insert(*p.subject);
            w.subject_lengths.add(p.subject->size());
            w.opens(*p.subject);
        }
        for (const auto& v : p.word_variants) {
            w.words.insert(v);
            w.words_lengths.add(v.size());
            w.opens(v);
        }
        // A proposal with no opposite word has no key a row could meet here.
        if (p.trimmed_size > 2 && !p.trimmed_variants.empty()) {
            w.trimmed_sizes.insert(p.trimmed_size);
            w.trimmed.insert(p.trimmed_variants.begin(), p.trimmed_variants.end());
        }
    }
    return w;
}

bool plain_ascii_words(std::string_view text) {
    char last = ' ';
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
            return false;
        if (c == ' ' && last == ' ') return false;
        last = c;
    }
    return !text.empty() && text.front() != ' ' && text.back() != ' ';
}

// The subject part before " is ", " are " or ": ", trimmed, without the word count.
std::string_view subject_part(std::string_view normalized) {
    std::size_t cut = normalized.find(" is ");
    if (cut == std::string_view::npos) cut = normalized.find(" are ");
    if (cut == std::string_view::npos) cut = normalized.find(": ");
    return utf8::trim(normalized.substr(0, cut));
}

std::size_t token_count(std::string_view text) {
    if (!plain_ascii_words(utf8::trim(text))) return text::split_white_space(text).size();
    const std::string_view t = utf8::trim(text);
    return t.empty() ? 0 : static_cast<std::size_t>(std::count(t.begin(), t.end(), ' ')) + 1;
}

}  // namespace

KnownMemories::Probe KnownMemories::probe_of(std::string_view proposed) {
    Probe p;
    p.normalized = normalized_fact(proposed);
    if (auto parsed = change_wording::parse_statement(change_wording::first_person_words(p.normalized)))
        p.attribute = attribute_key(*parsed);
    p.subject = subject_of(p.normalized);
    each_variant(split_words(p.normalized), false, [&](const auto& v) { p.word_variants.push_back(joined(v, ' ')); });
    auto trimmed = trimmed_words(proposed);
    p.trimmed_size = trimmed.size();
    if (trimmed.size() > 2)
        each_variant(std::move(trimmed), true, [&](const auto& v) { p.trimmed_variants.push_back(joined(v, '\x1f')); });
    if (change_wording::ChangeTest change(proposed); change.may_hold()) p.change.emplace(std::move(change));
    return p;
}

Result<KnownMemories> KnownMemories::read(db::Connection& conn, const std::vector<std::string>& proposals) {
    KnownMemories known;
    std::vector<Probe> probes;
    probes.reserve(proposals.size());
    for (const auto& p : proposals) probes.push_back(probe_of(p));
    const Wanted wanted = wanted_of(probes);
    for (std::size_t i = 0; i < proposals.size(); ++i) known.probes_.try_emplace(proposals[i], std::move(probes[i]));
    // Reused for every row: the keys are looked up far more often than kept.
    std::string normalized, subject, spaced;
    // Tells `met` each key of the proposals one wording meets, by the map it
    // belongs to; answers whether the wording parses as "my … is …".
    auto meet = [&](std::string_view content, auto&& met) {
        bool parses = false;
        if (wanted.any_parse || wanted.may_open_a_key(content)) {
            normalize_fact_into(content, normalized);
            if (wanted.same_lengths.has(normalized.size()) && wanted.same.contains(normalized))
                met(known.same_, normalized);
            // Only a text holding "my" or "your" can open with "my" once its words are trimmed.
            if (wanted.any_parse &&
                (normalized.find("my") != std::string::npos || normalized.find("your") != std::string::npos))
                if (auto parsed = change_wording::parse_statement(change_wording::first_person_words(normalized))) {
                    parses = true;
                    if (auto key = attribute_key(*parsed); wanted.attribute.contains(key)) met(known.attribute_, key);
                }
            if (const std::string_view part = subject_part(normalized); wanted.subject_lengths.has(part.size())) {
                subject.assign(part);
                if (wanted.subject.contains(subject)) met(known.subject_, subject);
            }
            // White space runs become one space, which never lengthens the text.
            if (wanted.words_lengths.any_up_to(normalized.size())) {
                const bool plain = plain_ascii_words(normalized);
                if (!plain) {
                    spaced.clear();
                    for (auto word : text::split_white_space(normalized)) {
                        if (!spaced.empty()) spaced += ' ';
                        spaced += word;
                    }
                }
                const std::string& words = plain ? normalized : spaced;
                if (wanted.words_lengths.has(words.size()) && wanted.words.contains(words)) met(known.words_, words);
            }
        }
        if (!wanted.trimmed_sizes.empty() && wanted.trimmed_sizes.contains(token_count(content)))
            if (auto trimmed = trimmed_words(content); trimmed.size() > 2)
                if (auto key = joined(trimmed, '\x1f'); wanted.trimmed.contains(key)) met(known.trimmed_, key);
        return parses;
    };
    // Rows are taken in the order of the scan of active memories (by their
    // row), so an index's smaller position is still the earlier row; a row
    // is kept only when it is the first to meet one of its keys, or when
    // every row is (a change said in words is tried against all of them).
    const bool every_row = std::ranges::any_of(known.probes_, [](const auto& p) { return p.second.change.has_value(); });
    auto take = [&](std::string id, std::string_view content) {
        const std::size_t at = known.rows_.size();
        bool named = every_row;
        const bool parses = meet(content, [&](auto& map, const std::string& key) {
            if constexpr (std::is_same_v<std::decay_t<decltype(map)>, decltype(known.subject_)>) {
                map[key].push_back(at);
                named = true;
            } else {
                named |= map.try_emplace(key, at).second;
            }
        });
        if (named) known.rows_.push_back(Row{std::move(id), std::string(content), parses});
    };
    if (every_row) {
        auto stmt = TRY(rows::bound(conn,
                                    "SELECT m.id, mv.content FROM memory m JOIN memory_version mv ON mv.id = "
                                    "m.current_version_id WHERE m.status = 'active'"));
        while (TRY(rows::step(stmt)))
            // Forget empties the words; a NULL content matches nothing.
            if (!stmt.is_null(1)) take(stmt.text(0), stmt.text_view(1));
        return known;
    }
    // Otherwise the versions are read in their own order, with no lookup of
    // each memory's current version: only the few wordings that meet a key
    // are then looked up as some active memory's current one, and taken in
    // that memory's order. A memory's current version is always one of its
    // own, which the store's triggers rely on too.
    struct Met {
        std::int64_t order;
        std::string id, content;
    };
    std::vector<Met> met;
    {
        auto versions = TRY(rows::bound(conn, "SELECT memory_id, id, content FROM memory_version"));
        auto current = TRY(rows::bound(conn, "SELECT rowid FROM memory WHERE id = ?1 AND current_version_id = ?2 AND "
                                             "status = 'active'"));
        while (TRY(rows::step(versions))) {
            if (versions.is_null(2)) continue;
            bool any = false;
            meet(versions.text_view(2), [&](const auto&, const std::string&) { any = true; });
            if (!any) continue;
            current.reset();
            if (auto b = current.bind_all(versions.text_view(0), versions.text_view(1)); !b)
                return std::unexpected(CoreError::from_sqlite(b.error()));
            if (TRY(rows::step(current))) met.push_back({current.int64(0), versions.text(0), versions.text(2)});
        }
    }
    std::ranges::sort(met, {}, &Met::order);
    for (auto& m : met) take(std::move(m.id), m.content);
    return known;
}

std::optional<KnownMatch> KnownMemories::match(std::string_view proposed) const {
    // The proposals given to read() were taken apart there already.
    std::optional<Probe> own;
    const Probe* probe = nullptr;
    if (auto it = probes_.find(std::string(proposed)); it != probes_.end()) probe = &it->second;
    else probe = &own.emplace(probe_of(proposed));
    if (auto same = same_.find(probe->normalized); same != same_.end())
        return KnownMatch{rows_[same->second].id, rows_[same->second].content, Relation::same};

    std::size_t best = rows_.size();
    auto consider = [&](const auto& map, const std::string& key) {
        if (auto it = map.find(key); it != map.end()) best = std::min(best, it->second);
    };
    // a. The same attribute.
    if (probe->attribute) consider(attribute_, *probe->attribute);
    // b. The same subject; rows that parse too were judged by rule a alone.
    if (probe->subject)
        if (auto it = subject_.find(*probe->subject); it != subject_.end())
            for (std::size_t at : it->second)
                if (!probe->attribute || !rows_[at].parses) {
                    best = std::min(best, at);
                    break;
                }
    // c. One word swapped for its opposite.
    for (const auto& key : probe->word_variants) consider(words_, key);
    // d. The longer table, over the words as written.
    for (const auto& key : probe->trimmed_variants) consider(trimmed_, key);
    // e. A change said in words: only rows before the best so far can win.
    if (probe->change) {
        if (stored_words_.size() < best) stored_words_.resize(best);
        for (std::size_t at = 0; at < best; ++at) {
            auto& words = stored_words_[at];
            if (!words) words = change_wording::stored_words(rows_[at].content);
            if (probe->change->holds(rows_[at].content, *words)) {
                best = at;
                break;
            }
        }
    }
    if (best == rows_.size()) return std::nullopt;
    return KnownMatch{rows_[best].id, rows_[best].content, Relation::conflict};
}

Result<std::optional<KnownMatch>> known_match(db::Connection& conn, std::string_view proposed) {
    return TRY(KnownMemories::read(conn, {std::string(proposed)})).match(proposed);
}

}  // namespace tolvar::chat::bring
