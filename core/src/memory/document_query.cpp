// Query analysis of document search: the language test, stop words, the
// small stemmer and the match expression built from the index's own tokens.
#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "chat/thread_store.h"
#include "db/fts_tokens.h"
#include "memory/document_search.h"
#include "memory/stop_words.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::memory::document_search {

namespace {

std::u32string code_points(std::string_view text) {
    std::u32string out;
    std::size_t at = 0;
    while (at < text.size()) out.push_back(utf8::next_lossy(text, at));
    return out;
}

std::string from_code_points(std::u32string_view cps) {
    std::string out;
    for (char32_t c : cps) utf8::append(out, c);
    return out;
}

bool in_non_latin_script(char32_t c) {
    return (c >= 0x0400 && c <= 0x04FF) || (c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) ||
           (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7AF);
}



}  // namespace

bool is_non_english_query(std::string_view question) {
    const std::string lowered = text::lower(question);
    const auto cps = code_points(lowered);
    if (std::ranges::any_of(cps, in_non_latin_script)) return true;
    const auto& other_latin = STOP_WORDS().other_latin;
    std::set<std::string, std::less<>> found;
    std::u32string word;
    auto close = [&] {
        if (word.empty()) return;
        auto w = from_code_points(word);
        if (other_latin.contains(w)) found.insert(std::move(w));
        word.clear();
    };
    for (char32_t c : cps) {
        if (text::is_alphabetic(c) || text::is_numeric(c))
            word.push_back(c);
        else
            close();
    }
    close();
    return found.size() >= 2;
}

bool is_stop_word(std::string_view word, bool non_english) {
    const auto& sets = STOP_WORDS();
    return sets.english.contains(word) || (non_english && sets.all_other.contains(word));
}

std::string stem_term(std::string_view input) {
    std::u32string w = code_points(input);
    for (std::u32string_view article : {U"\u0648\u0627\u0644", U"\u0628\u0627\u0644", U"\u0643\u0627\u0644",
                                        U"\u0641\u0627\u0644"})
        if (w.starts_with(article) && w.size() >= article.size() + 3) {
            w.erase(0, article.size());
            goto prefix;
        }
    if (w.starts_with(U"\u0644\u0644") && w.size() >= 5)
        w.erase(0, 2);
    else if (w.starts_with(U"\u0627\u0644") && w.size() >= 5)
        w.erase(0, 2);
prefix:
    if (w.size() > 4 && std::u32string_view(U"\u0628\u0641\u0643\u0644\u0648").find(w.front()) != std::u32string_view::npos)
        w.erase(0, 1);
    for (std::u32string_view suffix : {U"ing", U"ed", U"es", U"ly", U"s", U"e"})
        if (w.ends_with(suffix) && w.size() > suffix.size() + 3) {
            w.erase(w.size() - suffix.size());
            break;
        }
    return from_code_points(w);
}

Result<QueryTerms> query_terms(db::Connection& conn, std::string_view question, bool non_english) {
    QueryTerms out;
    for (auto& token : TRY(chat::memory_bridge::fts_query_terms(conn, question)))
        if (utf8::char_count(token) >= 2 && !is_stop_word(token, non_english)) out.kept.push_back(std::move(token));
    for (const auto& word : out.kept) out.stems.push_back(stem_term(word));
    std::ranges::sort(out.stems);
    out.stems.erase(std::unique(out.stems.begin(), out.stems.end()), out.stems.end());
    return out;
}

Result<std::size_t> count_matched_terms(db::Connection& conn, const std::vector<std::string>& stems,
                                        std::string_view text) {
    std::set<std::string, std::less<>> found;
    for (const auto& token : TRY(chat::memory_bridge::fts_query_terms(conn, text))) found.insert(stem_term(token));
    return static_cast<std::size_t>(std::ranges::count_if(stems, [&](const std::string& s) { return found.contains(s); }));
}

Result<std::vector<std::size_t>> count_matched_terms_each(db::Connection& conn, const std::vector<std::string>& stems,
                                                          std::span<const std::string_view> texts) {
    std::vector<std::size_t> out(texts.size(), 0);
    if (texts.empty()) return out;
    // The tokenizer of the probe table fts_query_terms writes, called
    // directly: the same terms without a row written, read and deleted.
    // Passages share most of their words: each distinct token is stemmed
    // once, into the first position of its stem among stems (or none).
    std::vector<std::ptrdiff_t> first(stems.size());
    for (std::size_t j = 0; j < stems.size(); ++j) first[j] = std::ranges::find(stems, stems[j]) - stems.begin();
    std::deque<std::string> seen;
    std::unordered_map<std::string_view, std::ptrdiff_t> stem_of;
    std::vector<std::vector<char>> found(texts.size(), std::vector<char>(stems.size(), 0));
    // An ASCII token stems to itself less a suffix, so it can match only a
    // stem it begins with: most tokens are passed over without a lookup.
    auto may_match = [&](std::string_view token) {
        if (std::ranges::any_of(token, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return true;
        return std::ranges::any_of(stems, [&](const std::string& s) { return token.starts_with(s); });
    };
    const int rc = db::fts_tokens::tokens_each(conn.handle(), texts, [&](std::size_t i, std::string_view token) {
        if (!may_match(token)) return;
        auto at = stem_of.find(token);
        if (at == stem_of.end()) {
            const auto hit = std::ranges::find(stems, stem_term(token));
            at = stem_of.emplace(seen.emplace_back(token), hit == stems.end() ? -1 : hit - stems.begin()).first;
        }
        if (at->second >= 0) found[i][static_cast<std::size_t>(at->second)] = 1;
    });
    if (rc != SQLITE_OK)
        return std::unexpected(CoreError::storage(fmt::format("document search tokens: {}", sqlite3_errstr(rc))));
    for (std::size_t i = 0; i < texts.size(); ++i)
        for (std::size_t j = 0; j < stems.size(); ++j) out[i] += found[i][static_cast<std::size_t>(first[j])] ? 1 : 0;
    return out;
}

std::size_t matched_terms_at_most(const std::vector<std::string>& stems, std::string_view text) {
    // The tokens of an ASCII text are pieces of it lower-cased, and an ASCII
    // token's stem begins it: a stem found nowhere in that text is not held.
    std::string lowered(text);
    for (char& c : lowered) {
        if (static_cast<unsigned char>(c) >= 0x80) return stems.size();
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return static_cast<std::size_t>(
        std::ranges::count_if(stems, [&](const std::string& s) { return lowered.find(s) != std::string::npos; }));
}

std::string match_expression(const QueryTerms& terms) {
    if (terms.kept.empty()) return {};
    std::string out;
    for (const auto& term : chat::fts_terms(terms.kept, terms.stems)) {
        if (!out.empty()) out += " OR ";
        out += term;
    }
    return out;
}

json::Parsed<std::vector<DocumentSource>> read_document_sources(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_array()) return std::unexpected(json::invalid_type(*parsed, "a sequence"));
    std::vector<DocumentSource> out;
    for (const auto& item : *parsed) out.push_back(TRY(read_document_source(item)));
    return out;
}

std::string document_sources_json(const std::vector<DocumentSource>& sources) {
    json::Value list = json::Value::array();
    for (const auto& s : sources) list.push_back(to_json(s));
    // A name or quote from a file may hold bytes that are no UTF-8: each goes as U+FFFD.
    return json::dump(list);
}

}  // namespace tolvar::memory::document_search
