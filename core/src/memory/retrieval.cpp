#include "memory/retrieval.h"

#include "chat/memory_bridge.h"
#include "db/sql_ids.h"
#include "db/tx.h"
#include "chat/capture.h"
#include "memory/audit.h"
#include "memory/embedding_refusals.h"
#include "memory/vectors.h"
#include "utf8.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

namespace tolvar::memory {

namespace {

std::string match_expression(const std::vector<std::string>& terms) {
    std::string out;
    for (const auto& quoted : fts_quote(terms)) {
        if (!out.empty()) out += " OR ";
        out += quoted;
    }
    return out;
}

// Without a period named in the question only the current wording counts;
// with one, every version in effect inside it. The period's bounds are bound
// as values at `first` and `first + 1`, never spliced into the SQL. A
// wording an engine refused is admitted by neither.
std::string admission(const std::optional<audit::Period>& period, int first) {
    if (!period)
        return fmt::format("AND m.current_version_id = mv.id AND mv.retired_at IS NULL AND NOT {}",
                           embedding_refusals::memory_refused);
    return fmt::format("AND mv.effective_from < ?{} AND (mv.retired_at IS NULL OR mv.retired_at >= ?{}) AND NOT {}",
                       first, first + 1, embedding_refusals::memory_refused);
}

Result<> bind_period(db::Statement& stmt, const std::optional<audit::Period>& period, int first) {
    if (!period) return {};
    TRY(stmt.bind(first, period->end));
    TRY(stmt.bind(first + 1, period->start));
    return {};
}

struct CappedHit {
    RetrievalHit hit;
    std::optional<std::string> effective_from;
    double rank = 0;
};

// Every match is ranked in one pass of the index; details (with admission)
// are then read in rank order a chunk at a time, only until n hits are
// admitted and no candidate left ties the n-th. That is the set the widening
// pool ends with, without ranking the index again for a wider pool or
// reading details for candidates the final cut would drop.
Result<std::vector<RetrievalHit>> capped(db::Connection& conn, const std::vector<std::string>& all_terms,
                                         const std::optional<audit::Period>& period, std::size_t n) {
    const std::vector<std::string> terms = content_terms(all_terms);
    if (terms.empty() || n == 0) return std::vector<RetrievalHit>{};
    std::vector<std::pair<std::int64_t, double>> ranked;
    TRY(conn.for_each("SELECT rowid, bm25(memory_search) FROM memory_search WHERE memory_search MATCH ?1",
                      [&](db::Statement& s) { ranked.emplace_back(s.int64(0), s.real(1)); }, match_expression(terms)));
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    // The pool grows fourfold from 4 × n, never past max_pool.
    const std::int64_t first_pool =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(std::min<std::size_t>(n, max_pool)) * 4, 1, max_pool);
    auto pool_holding = [&](std::size_t count) {
        std::int64_t pool = first_pool;
        while (pool < static_cast<std::int64_t>(count) && pool < max_pool) pool = std::min<std::int64_t>(pool * 4, max_pool);
        return static_cast<std::size_t>(pool);
    };
    std::size_t end = std::min<std::size_t>(ranked.size(), max_pool);
    const std::size_t chunk = std::max<std::size_t>(16, n + n / 4);
    std::vector<CappedHit> admitted;
    std::optional<double> cut;  // the n-th admitted hit's rank
    for (std::size_t from = 0; from < end;) {
        const std::size_t to = std::min(end, from + chunk);
        std::string ids;
        for (std::size_t i = from; i < to; ++i) ids += i > from ? ", ?" : "?";
        const int first = static_cast<int>(to - from) + 1;
        auto stmt = TRY(conn.prepare(fmt::format(
            "SELECT mv.rowid, mv.id, m.id, mv.content, mv.effective_from FROM memory_version mv JOIN memory m ON "
            "m.id = mv.memory_id WHERE mv.rowid IN ({}) AND m.status = 'active' AND m.use_in_answers = 1 {} AND "
            "mv.content IS NOT NULL",
            ids, admission(period, first))));
        for (std::size_t i = from; i < to; ++i) TRY(stmt.bind(static_cast<int>(i - from + 1), ranked[i].first));
        TRY(bind_period(stmt, period, first));
        std::map<std::int64_t, CappedHit> details;
        while (TRY(stmt.step()))
            details[stmt.int64(0)] = CappedHit{{stmt.text(1), stmt.text(2), stmt.text(3), 0}, stmt.optional_text(4), 0};
        for (std::size_t i = from; i < to && i < end; ++i) {
            const auto& [rowid, rank] = ranked[i];
            if (cut && rank != *cut) {
                end = i;
                break;
            }
            auto it = details.find(rowid);
            if (it == details.end()) continue;
            it->second.rank = rank;
            admitted.push_back(std::move(it->second));
            if (admitted.size() == n) {
                cut = rank;
                end = std::min(end, pool_holding(i + 1));
            }
        }
        from = to;
    }
    std::stable_sort(admitted.begin(), admitted.end(), [](const CappedHit& a, const CappedHit& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.effective_from != b.effective_from) {
            if (!a.effective_from) return false;
            if (!b.effective_from) return true;
            return *a.effective_from > *b.effective_from;
        }
        return a.hit.version_id < b.hit.version_id;
    });
    std::vector<RetrievalHit> hits;
    for (std::size_t i = 0; i < admitted.size() && i < n; ++i) {
        hits.push_back(std::move(admitted[i].hit));
        hits.back().score = -admitted[i].rank;
    }
    return hits;
}

// The stored vector of a meaning hit, checked again against the query;
// `read` selects a vector by version (?1) and model (?2), prepared once for
// all the hits of a search.
Result<bool> reread_verified(db::Statement& read, const RetrievalHit& hit, std::string_view model_id,
                             const std::vector<float>& query) {
    read.reset();
    TRY(read.bind_all(hit.version_id, model_id));
    std::optional<db::Blob> blob;
    if (TRY(read.step())) blob = read.blob(0);
    if (!blob) return std::unexpected(CoreError::storage(fmt::format("memory_vector: no entry for {}", hit.version_id)));
    if (blob->size() != vectors::vector_bytes)
        return std::unexpected(CoreError::storage(
            fmt::format("memory_vector: entry for {} is not {} dimensions", hit.version_id, vectors::vector_bytes)));
    const float similarity = query.size() == vectors::dimensions ? vectors::cosine(query, vectors::decode(*blob)) : 0.0f;
    return similarity >= vectors::min_similarity;
}

// Sets synchronous to NORMAL for the audit write and puts the old value back.
class NormalSync {
public:
    static Result<NormalSync> set(db::Connection& conn) {
        auto old = TRY(conn.query_value<std::int64_t>("PRAGMA synchronous")).value_or(1);
        if (old != 1) TRY(conn.exec("PRAGMA synchronous = NORMAL"));
        return NormalSync(conn, old);
    }
    NormalSync(NormalSync&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)), old_(other.old_) {}
    NormalSync(const NormalSync&) = delete;
    ~NormalSync() {
        if (conn_ && old_ != 1) (void)conn_->exec("PRAGMA synchronous = " + std::to_string(old_));
    }

private:
    NormalSync(db::Connection& conn, std::int64_t old) : conn_(&conn), old_(old) {}
    db::Connection* conn_;
    std::int64_t old_;
};

}  // namespace

json::Value to_json(const RetrievalHit& hit) {
    json::Value out = json::Value::object();
    out["version_id"] = hit.version_id;
    out["memory_id"] = hit.memory_id;
    out["score"] = hit.score;
    out["content"] = hit.content;
    return out;
}

std::vector<std::string> fts_quote(const std::vector<std::string>& terms) {
    std::vector<std::string> out;
    out.reserve(terms.size());
    for (const auto& t : terms) out.push_back("\"" + t + "\"");
    return out;
}

std::vector<std::string> content_terms(const std::vector<std::string>& terms) {
    std::vector<std::string> out;
    for (const auto& t : terms)
        if (utf8::char_count(t) >= 2 && !chat::capture::among(chat::capture::STOP_WORDS, t)) out.push_back(t);
    return out;
}

Result<std::vector<RetrievalHit>> retrieve_unguarded(db::Connection& conn, std::string_view question,
                                                     std::optional<std::size_t> limit) {
    auto period = TRY(audit::period_in_question(conn, question));
    auto terms = TRY(chat::memory_bridge::fts_query_terms(conn, question));
    if (limit) return capped(conn, terms, period, *limit);
    std::vector<RetrievalHit> hits;
    if (terms.empty()) return hits;
    auto stmt = TRY(conn.prepare(
        "SELECT mv.id, m.id, mv.content, bm25(memory_search) AS rank FROM memory_search "
        "JOIN memory_version mv ON mv.rowid = memory_search.rowid JOIN memory m ON m.id = mv.memory_id "
        "WHERE memory_search MATCH ?1 AND m.status = 'active' AND m.use_in_answers = 1 " +
        admission(period, 2) + " ORDER BY bm25(memory_search) ASC, mv.effective_from DESC, mv.id ASC"));
    TRY(stmt.bind(1, match_expression(terms)));
    TRY(bind_period(stmt, period, 2));
    while (TRY(stmt.step()))
        if (!stmt.is_null(2)) hits.push_back({stmt.text(0), stmt.text(1), stmt.text(2), -stmt.real(3)});
    return hits;
}

Result<AdmittedHits> admit_and_log(db::Connection& conn, std::string_view question, std::vector<RetrievalHit> hits) {
    std::vector<std::string> memory_ids;
    for (const auto& h : hits) memory_ids.push_back(h.memory_id);
    auto guard = TRY(barrier::enter(std::move(memory_ids)));
    if (hits.empty()) return AdmittedHits{std::move(hits), std::move(guard)};

    std::string ids = hits.size() == 1 ? "mv.id = ?1" : "mv.id IN (";
    if (hits.size() > 1) {
        for (std::size_t i = 0; i < hits.size(); ++i) ids += (i ? ", ?" : "?");
        ids += ")";
    }
    auto period = TRY(audit::period_in_question(conn, question));
    const int first = static_cast<int>(hits.size()) + 1;
    auto stmt = TRY(conn.prepare("SELECT mv.id FROM memory_version mv JOIN memory m ON m.id = mv.memory_id WHERE " + ids +
                                 " AND m.status = 'active' AND m.use_in_answers = 1 " + admission(period, first) +
                                 " AND mv.content IS NOT NULL"));
    for (std::size_t i = 0; i < hits.size(); ++i) TRY(stmt.bind(static_cast<int>(i + 1), hits[i].version_id));
    TRY(bind_period(stmt, period, first));
    std::set<std::string> admissible;
    while (TRY(stmt.step())) admissible.insert(stmt.text(0));
    std::erase_if(hits, [&](const RetrievalHit& h) { return !admissible.contains(h.version_id); });

    auto sync = TRY(NormalSync::set(conn));
    auto tx = TRY(db::Tx::immediate(conn));
    auto insert = TRY(conn.prepare("INSERT INTO audit_event (id, actor, action, entity_type, entity_id, occurred_at) VALUES (" +
                                   std::string(db::uuid_v4_sql) + ", 'user', 'retrieve', 'memory_version', ?1, " +
                                   std::string(db::now_sql) + ")"));
    for (const auto& h : hits) {
        insert.reset();
        TRY(insert.bind(1, h.version_id));
        TRY(insert.step());
    }
    insert = db::Statement();
    TRY(tx.commit());
    return AdmittedHits{std::move(hits), std::move(guard)};
}

Result<HybridRetrieval> retrieve_admitted_hybrid(db::Connection& conn, std::string_view question, std::size_t limit,
                                                 const std::optional<MeaningQuery>& meaning) {
    if (!meaning) {
        auto admitted = TRY(chat::memory_bridge::search_logged(conn, question, limit));
        return HybridRetrieval{std::move(admitted.hits), std::move(admitted.guard), {}};
    }
    auto word = TRY(retrieve_unguarded(conn, question, limit));
    auto vector = vectors::nearest(conn, meaning->model_id, meaning->vector, limit);
    if (!vector) {
        std::fprintf(stderr, "tolvar-memory: meaning search unavailable, answered by word only: %s\n",
                     vector.error().message().c_str());
        auto admitted = TRY(admit_and_log(conn, question, std::move(word)));
        return HybridRetrieval{std::move(admitted.hits), std::move(admitted.guard), {}};
    }
    std::vector<std::pair<double, RetrievalHit>> fused;
    auto add = [&](const std::vector<RetrievalHit>& list) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            const double share = 1.0 / (60.0 + static_cast<double>(i) + 1.0);
            auto it = std::ranges::find_if(fused, [&](const auto& e) { return e.second.version_id == list[i].version_id; });
            if (it != fused.end()) it->first += share;
            else fused.emplace_back(share, list[i]);
        }
    };
    add(word);
    add(*vector);
    std::stable_sort(fused.begin(), fused.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second.version_id < b.second.version_id;
    });
    if (fused.size() > limit) fused.resize(limit);
    std::set<std::string, std::less<>> word_ids;
    for (const auto& h : word) word_ids.insert(h.version_id);
    std::vector<RetrievalHit> list;
    std::vector<std::string> candidates;
    for (auto& [score, hit] : fused) {
        if (!word_ids.contains(hit.version_id)) candidates.push_back(hit.version_id);
        list.push_back(std::move(hit));
    }
    const auto query = vectors::normalised(meaning->vector);
    std::set<std::string, std::less<>> verified;
    auto read = TRY(conn.prepare("SELECT vector FROM memory_vector WHERE version_id = ?1 AND model_id = ?2"));
    for (const auto& hit : *vector) {
        auto ok = reread_verified(read, hit, meaning->model_id, query);
        if (!ok)
            std::fprintf(stderr, "tolvar-memory: meaning search skipped an unreadable entry: %s\n",
                         ok.error().message().c_str());
        else if (!*ok)
            std::fprintf(stderr, "tolvar-memory: meaning search skipped an entry it could not re-read: %s\n",
                         hit.version_id.c_str());
        else
            verified.insert(hit.version_id);
    }
    read = db::Statement();
    auto admitted = TRY(admit_and_log(conn, question, std::move(list)));
    std::set<std::string, std::less<>> kept;
    for (const auto& h : admitted.hits) kept.insert(h.version_id);
    std::vector<std::string> meaning_only;
    for (const auto& id : candidates)
        if (kept.contains(id) && verified.contains(id)) meaning_only.push_back(id);
    return HybridRetrieval{std::move(admitted.hits), std::move(admitted.guard), std::move(meaning_only)};
}

Result<std::vector<RetrievalHit>> retrieve(db::Connection& conn, std::string_view question) {
    auto admitted = TRY(chat::memory_bridge::search_logged(conn, question));
    return std::move(admitted.hits);
}

}  // namespace tolvar::memory
