/*
 * Multiplies each hit's score by a recency factor and a usage factor, both read in one query, and
 * sorts by the product, highest first. Exempt hits are set aside before the query and appended
 * after the sort.
 */
#include "memory/ranking.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

namespace tolvar::memory::ranking {

Result<std::vector<RetrievalHit>> rerank(db::Connection& conn, std::vector<RetrievalHit> hits, std::string_view now,
                                         const std::set<std::string, std::less<>>& exempt_memory_ids) {
    std::vector<RetrievalHit> ranked, exempt;
    for (auto& h : hits) (exempt_memory_ids.contains(h.memory_id) ? exempt : ranked).push_back(std::move(h));
    if (ranked.empty()) return exempt;

    struct Signals {
        std::optional<double> age_days;
        std::int64_t uses = 0;
    };
    std::map<std::string, Signals, std::less<>> signals;
    std::string sql =
        "SELECT m.id, julianday(?1) - julianday(mv.effective_from), (SELECT count(*) FROM memory_usage u WHERE "
        "u.memory_id = m.id) FROM memory m JOIN memory_version mv ON mv.id = m.current_version_id WHERE m.id IN (";
    for (std::size_t i = 0; i < ranked.size(); ++i) sql += i ? ", ?" : "?";
    sql += ")";
    auto stmt = TRY(conn.prepare(sql));
    TRY(stmt.bind(1, now));
    // Parameter 1 is now, so the ids start at 2.
    for (std::size_t i = 0; i < ranked.size(); ++i) TRY(stmt.bind(static_cast<int>(i + 2), ranked[i].memory_id));
    while (TRY(stmt.step()))
        signals[stmt.text(0)] = Signals{stmt.is_null(1) ? std::nullopt : std::optional<double>(stmt.real(1)), stmt.int64(2)};

    std::vector<std::pair<double, RetrievalHit>> keyed;
    for (auto& h : ranked) {
        double base = std::isnan(h.score) || h.score < 0 ? 0 : h.score;
        // A memory the query does not return keeps both factors at 1, so missing data never lowers
        // it.
        double recency = 1.0, usage = 1.0;
        if (auto it = signals.find(h.memory_id); it != signals.end()) {
            // Grows with the logarithm of the uses and stops at 1.5: 0 uses give 1, 9 give about
            // 1.23, 148 or more give 1.5.
            usage = 1 + std::min(0.1 * std::log(static_cast<double>(it->second.uses) + 1), 0.5);
            // Falls from 1 towards 0.35, the variable part halving every 90 days: 0.675 at 90
            // days, 0.5125 at 180. A future date counts as age 0.
            if (it->second.age_days) recency = 0.35 + 0.65 * std::exp2(-std::max(*it->second.age_days, 0.0) / 90);
        }
        keyed.emplace_back(base * recency * usage, std::move(h));
    }
    // Being stable, the sort leaves equal keys in their incoming order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return std::strong_order(a.first, b.first) == std::strong_ordering::greater;
    });
    std::vector<RetrievalHit> out;
    for (auto& [key, h] : keyed) out.push_back(std::move(h));
    for (auto& h : exempt) out.push_back(std::move(h));
    return out;
}

}  // namespace tolvar::memory::ranking
