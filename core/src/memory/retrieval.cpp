#include "memory/retrieval.h"

#include "chat/memory_bridge.h"
#include "db/sql_ids.h"
#include "db/tx.h"

#include <set>

namespace tolvar::memory {

namespace {

// Without a period named in the question only the current wording counts.
constexpr std::string_view current_version_condition = "AND m.current_version_id = mv.id AND mv.retired_at IS NULL";

std::string match_expression(const std::vector<std::string>& terms) {
    std::string out;
    for (const auto& quoted : fts_quote(terms)) {
        if (!out.empty()) out += " OR ";
        out += quoted;
    }
    return out;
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

Result<std::vector<RetrievalHit>> retrieve_unguarded(db::Connection& conn, std::string_view question) {
    auto terms = TRY(chat::memory_bridge::fts_query_terms(conn, question));
    std::vector<RetrievalHit> hits;
    if (terms.empty()) return hits;
    static const std::string sql =
        "SELECT mv.id, m.id, mv.content, bm25(memory_search) AS rank FROM memory_search "
        "JOIN memory_version mv ON mv.rowid = memory_search.rowid JOIN memory m ON m.id = mv.memory_id "
        "WHERE memory_search MATCH ?1 AND m.status = 'active' AND m.use_in_answers = 1 " +
        std::string(current_version_condition) + " ORDER BY bm25(memory_search) ASC, mv.effective_from DESC, mv.id ASC";
    TRY(conn.for_each(sql,
                      [&](db::Statement& s) {
                          if (s.is_null(2)) return;
                          hits.push_back({s.text(0), s.text(1), s.text(2), -s.real(3)});
                      },
                      match_expression(terms)));
    return hits;
}

Result<AdmittedHits> admit_and_log(db::Connection& conn, std::string_view question, std::vector<RetrievalHit> hits) {
    (void)question;  // the period it may name comes with the capped search
    std::vector<std::string> memory_ids;
    for (const auto& h : hits) memory_ids.push_back(h.memory_id);
    auto guard = TRY(barrier::enter(std::move(memory_ids)));
    if (hits.empty()) return AdmittedHits{std::move(hits), std::move(guard)};

    std::string ids = hits.size() == 1 ? "mv.id = ?1" : "mv.id IN (";
    if (hits.size() > 1) {
        for (std::size_t i = 0; i < hits.size(); ++i) ids += (i ? ", ?" : "?");
        ids += ")";
    }
    auto stmt = TRY(conn.prepare("SELECT mv.id FROM memory_version mv JOIN memory m ON m.id = mv.memory_id WHERE " + ids +
                                 " AND m.status = 'active' AND m.use_in_answers = 1 " +
                                 std::string(current_version_condition) + " AND mv.content IS NOT NULL"));
    for (std::size_t i = 0; i < hits.size(); ++i) TRY(stmt.bind(static_cast<int>(i + 1), hits[i].version_id));
    std::set<std::string> admissible;
    while (TRY(stmt.step())) admissible.insert(stmt.text(0));
    std::erase_if(hits, [&](const RetrievalHit& h) { return !admissible.contains(h.version_id); });

    auto sync = TRY(NormalSync::set(conn));
    auto tx = TRY(db::Tx::deferred(conn));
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

Result<std::vector<RetrievalHit>> retrieve(db::Connection& conn, std::string_view question) {
    auto admitted = TRY(chat::memory_bridge::search_logged(conn, question));
    return std::move(admitted.hits);
}

}  // namespace tolvar::memory
