// Hybrid document search: BM25 pages over the passage index with a matched-
// stem rule, a linear scan of at most 20,000 passage vectors, a veto of
// keyword hits the meaning side judged and rejected, and reciprocal-rank
// fusion (k = 60). A passage an engine refused for its text is found by neither.
//
// Workload: one call per local turn (limit 16); keyword pages of
// max(4 × limit, 64) rows up to 2,000 rows; the scan runs over the
// connection's in-process int8 matrix and reads only the passages that may
// reach the meaning floor.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "memory/document_search.h"
#include "memory/embedding_refusals.h"
#include "memory/vector_index.h"
#include "memory/vectors.h"

namespace tolvar::memory::document_search {

namespace {

constexpr std::size_t scan_cap = 20000;
constexpr float meaning_floor = 0.65f;
constexpr double fusion_k = 60.0;

PassageHit read_hit(const db::Statement& s) {
    PassageHit h;
    h.n = s.int64(0);
    h.id = s.text(1);
    h.document_id = s.text(2);
    h.origin = s.text(3);
    h.ordinal = s.int64(4);
    h.text = s.text(5);
    h.char_start = s.int64(6);
    h.char_end = s.int64(7);
    return h;
}

bool by_score_then_id(const PassageHit& a, const PassageHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
}

Result<std::vector<PassageHit>> keyword_hits(db::Connection& conn, const QueryTerms& terms, std::size_t limit) {
    std::vector<PassageHit> hits;
    const std::string expression = match_expression(terms);
    if (expression.empty()) return hits;
    const std::size_t page =
        std::max<std::size_t>(limit > std::numeric_limits<std::size_t>::max() / 4 ? std::numeric_limits<std::size_t>::max()
                                                                                 : limit * 4,
                              64);
    const std::size_t needed = std::min(std::size_t(2), terms.stems.size());
    // Pages of the ranking stop after the one that passes row 1999, so the
    // whole ranking needed is known up front: one match and one sort, read a
    // page at a time, instead of the match run again for every page.
    constexpr std::size_t last_row = 1999;
    const std::size_t pages = last_row / page + 1;
    const std::size_t most = page > std::numeric_limits<std::size_t>::max() / pages ? page : page * pages;
    const auto most_rows = static_cast<std::int64_t>(std::min<std::size_t>(most, std::numeric_limits<std::int64_t>::max()));
    auto ranks = TRY(conn.prepare("SELECT rowid, bm25(document_search) AS rank FROM document_search WHERE "
                                  "document_search MATCH ?1 ORDER BY rank ASC LIMIT ?2"));
    TRY(ranks.bind_all(expression, most_rows));
    // A page's texts are read alone to judge the matched-stem rule; the whole
    // row (with its document, which must be ingested) only for those kept,
    // since most rows of a deep ranking fail the rule.
    std::optional<db::Statement> texts_of;
    std::size_t texts_size = 0;
    auto passage = TRY(conn.prepare(
        fmt::format("SELECT p.n, p.id, p.source_document_id, sd.origin, p.ordinal, p.text, p.char_start, p.char_end "
                    "FROM document_passage p JOIN source_document sd ON sd.id = p.source_document_id WHERE p.n = ?1 AND "
                    "sd.state = 'ingested' AND NOT {}",
                    embedding_refusals::passage_refused)));
    while (true) {
        std::vector<std::pair<std::int64_t, double>> rows;
        while (rows.size() < page && TRY(ranks.step())) rows.emplace_back(ranks.int64(0), ranks.real(1));
        if (rows.empty()) break;

        // Every page but the last has the same size: one statement serves them.
        if (!texts_of || texts_size != rows.size()) {
            std::string marks;
            for (std::size_t i = 0; i < rows.size(); ++i) marks += i ? ", ?" : "?";
            texts_of = TRY(conn.prepare("SELECT n, text FROM document_passage WHERE n IN (" + marks + ")"));
            texts_size = rows.size();
        }
        texts_of->reset();
        for (std::size_t i = 0; i < rows.size(); ++i) TRY(texts_of->bind(static_cast<int>(i + 1), rows[i].first));
        std::unordered_map<std::int64_t, std::string> text_of;
        while (TRY(texts_of->step())) text_of.emplace(texts_of->int64(0), texts_of->text(1));
        texts_of->reset();
        std::vector<std::pair<std::int64_t, double>> ranked;
        std::vector<std::string_view> texts;
        for (const auto& [n, rank] : rows)
            if (auto found = text_of.find(n); found != text_of.end()) {
                // A row that cannot pass the rule is not tokenized at all.
                const std::size_t most = matched_terms_at_most(terms.stems, found->second);
                if (most < needed || 2 * most <= terms.stems.size()) continue;
                ranked.emplace_back(n, rank);
                texts.push_back(found->second);
            }
        const auto matched = TRY(count_matched_terms_each(conn, terms.stems, texts));
        for (std::size_t i = 0; i < ranked.size(); ++i) {
            if (matched[i] < needed || 2 * matched[i] <= terms.stems.size()) continue;
            passage.reset();
            TRY(passage.bind(1, ranked[i].first));
            if (!TRY(passage.step())) continue;
            auto hit = read_hit(passage);
            hit.score = ranked[i].second;
            hits.push_back(std::move(hit));
        }
        passage.reset();
        if (hits.size() >= limit || rows.size() < page) break;
    }
    ranks.reset();
    if (hits.size() > limit) hits.resize(limit);
    return hits;
}

struct MeaningSide {
    std::vector<PassageHit> hits;
    // Keyword hits whose vector was scanned and scored below the thresholds.
    std::unordered_set<std::int64_t> rejected;
};

bool comparable(std::span<const float> v) {
    if (v.size() != vectors::dimensions) return false;
    double sum = 0;
    for (float x : v) {
        if (!std::isfinite(x)) return false;
        sum += double(x) * double(x);
    }
    return sum > 0 && std::isfinite(sum);
}

Result<MeaningSide> meaning_hits(db::Connection& conn, const MeaningQuery& meaning, const QueryTerms& terms,
                                 bool non_english, std::size_t limit, std::span<const std::int64_t> keyword) {
    MeaningSide out;
    const auto question = vectors::normalised(meaning.vector);
    // A question vector that cannot be compared judges nothing.
    if (!comparable(question)) return out;
    // The in-process matrix estimates every scanned passage within a known
    // bound, so only those that might reach the floor are read and scored
    // exactly. The best cosine matters only when one of them reaches it,
    // and then it is among them.
    auto scan = TRY(vector_index::passage_candidates(conn, meaning.model_id, question, meaning_floor, scan_cap, keyword));
    struct Scored {
        PassageHit hit;
        float cosine;
    };
    std::vector<Scored> candidates;
    float best = std::numeric_limits<float>::lowest();
    while (true) {
        const auto batch = scan.candidates.next(256);
        if (batch.empty()) break;
        std::string ids;
        for (const auto& c : batch) ids += fmt::format("{}{}", ids.empty() ? "" : ", ", c.rowid);
        TRY(conn.for_each(
            "SELECT v.passage_n, p.id, p.source_document_id, sd.origin, p.ordinal, p.text, p.char_start, p.char_end, "
            "v.vector FROM document_passage_vector v JOIN document_passage p ON p.n = v.passage_n JOIN "
            "source_document sd ON sd.id = p.source_document_id WHERE v.passage_n IN (" +
                ids + ") AND v.model_id = ?1 AND sd.state = 'ingested' AND NOT " +
                std::string(embedding_refusals::passage_refused),
            [&](const db::Statement& s) {
                const auto blob = s.blob(8);
                if (blob.size() != vectors::vector_bytes) return;
                const auto stored = vectors::decode(blob);
                if (!comparable(stored)) return;
                const float cosine = vectors::cosine(question, stored);
                best = std::max(best, cosine);
                if (cosine >= meaning_floor) candidates.push_back({read_hit(s), cosine});
            },
            meaning.model_id));
    }
    const double margin = non_english ? 0.05 : 0.10;
    std::unordered_set<std::int64_t> kept;
    for (auto& c : candidates) {
        if (double(c.cosine) < double(best) - margin) continue;
        if (non_english && (terms.stems.empty() || TRY(count_matched_terms(conn, terms.stems, c.hit.text)) == 0))
            continue;
        c.hit.score = c.cosine;
        kept.insert(c.hit.n);
        out.hits.push_back(std::move(c.hit));
    }
    for (std::int64_t n : scan.judged)
        if (!kept.contains(n)) out.rejected.insert(n);
    std::ranges::sort(out.hits, by_score_then_id);
    // Passages cut here were not rejected: they keep their keyword place.
    if (out.hits.size() > limit) out.hits.resize(limit);
    return out;
}

}  // namespace

Result<std::vector<PassageHit>> retrieve_document_hybrid(db::Connection& conn, std::string_view question,
                                                         std::size_t limit,
                                                         const std::optional<MeaningQuery>& meaning) {
    if (limit == 0) return std::vector<PassageHit>{};
    const bool non_english = is_non_english_query(question);
    const auto terms = TRY(query_terms(conn, question, non_english));
    auto keyword = TRY(keyword_hits(conn, terms, limit));
    if (!meaning) return keyword;

    std::vector<std::int64_t> keyword_ns;
    for (const auto& h : keyword) keyword_ns.push_back(h.n);
    auto side = meaning_hits(conn, *meaning, terms, non_english, limit, keyword_ns);
    if (!side) {
        std::fputs(fmt::format("tolvar-documents: meaning search unavailable, answered by word only: {}\n",
                               side.error().message())
                       .c_str(),
                   stderr);
        return keyword;
    }
    std::erase_if(keyword, [&](const PassageHit& h) { return side->rejected.contains(h.n); });

    std::map<std::string, std::pair<double, PassageHit>, std::less<>> fused;
    for (const auto* list : {&keyword, &side->hits})
        for (std::size_t i = 0; i < list->size(); ++i) {
            const auto& hit = (*list)[i];
            auto [at, fresh] = fused.try_emplace(hit.id, 0.0, hit);
            at->second.first += 1.0 / (fusion_k + double(i) + 1.0);
        }
    std::vector<std::pair<double, PassageHit>> ranked;
    for (auto& [id, entry] : fused) ranked.push_back(std::move(entry));
    std::ranges::stable_sort(ranked, [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second.id < b.second.id;
    });
    std::vector<PassageHit> out;
    for (auto& [score, hit] : ranked) {
        if (out.size() == limit) break;
        out.push_back(std::move(hit));
    }
    return out;
}

}  // namespace tolvar::memory::document_search
