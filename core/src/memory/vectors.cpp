/*
 * Turns float vectors into little-endian blobs and back, keeps one per memory version, and finds
 * the stored versions closest to a query. Vectors are cut to 256 components and normalised before
 * they are stored, and a query takes the same step, so both sides can be compared. A search takes
 * upper bounds from vector_index, re-scores those rows from their blobs with decode and cosine,
 * and only then joins the survivors to the memory tables. The search, pending and counts share the
 * live_version condition, so they agree on which wording of a memory is current. check_and_repair
 * creates the table when it is absent and clears blobs of the wrong length.
 */
#include "memory/vectors.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "db/sql_ids.h"
#include "memory/vector_index.h"

namespace tolvar::memory::vectors {

// Shifting the bits out byte by byte gives the same blob on any host byte order: 1.0f is
// 0x3F800000 and becomes 00 00 80 3F.
std::vector<std::uint8_t> encode(std::span<const float> vector) {
    std::vector<std::uint8_t> out(vector.size() * 4);
    for (std::size_t i = 0; i < vector.size(); ++i) {
        std::uint32_t bits = std::bit_cast<std::uint32_t>(vector[i]);
        for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    return out;
}

// The integer division ignores a trailing partial component: 10 bytes give 2 floats and the last 2
// bytes are not read.
std::vector<float> decode(std::span<const std::uint8_t> bytes) {
    std::vector<float> out(bytes.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t bits = 0;
        for (int b = 0; b < 4; ++b) bits |= std::uint32_t{bytes[i * 4 + b]} << (8 * b);
        out[i] = std::bit_cast<float>(bits);
    }
    return out;
}

// The sums are doubles because a large float overflows when squared: 1e30 squared is 1e60, beyond
// a float but well within a double.
float cosine(std::span<const float> a, std::span<const float> b) {
    if (a.empty() || a.size() != b.size()) return 0;
    double dot = 0, sa = 0, sb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!std::isfinite(a[i]) || !std::isfinite(b[i])) return 0;
        dot += double{a[i]} * b[i];
        sa += double{a[i]} * a[i];
        sb += double{b[i]} * b[i];
    }
    if (!(sa > 0) || !(sb > 0)) return 0;
    return static_cast<float>(dot / (std::sqrt(sa) * std::sqrt(sb)));
}

// A vector shorter than 256 components stays short, and a zero or non-finite one comes back
// undivided, so callers that need full length check the size themselves. For example, (3, 4) has
// norm 5 and becomes (0.6, 0.8).
std::vector<float> normalised(std::span<const float> vector) {
    std::vector<float> out(vector.begin(), vector.begin() + std::min(vector.size(), dimensions));
    double sum = 0;
    for (float v : out) sum += double{v} * v;
    const double norm = std::sqrt(sum);
    if (!out.empty() && sum > 0 && std::isfinite(norm))
        for (float& v : out) v = static_cast<float>(double{v} / norm);
    return out;
}

Result<> store(db::Connection& conn, std::string_view version_id, std::string_view model_id,
               std::span<const float> vector) {
    // The memory id is read from the version rather than taken from the caller, so a row's two ids
    // cannot disagree when it is written.
    auto memory_id = TRY(conn.query_value<std::string>("SELECT memory_id FROM memory_version WHERE id = ?1", version_id));
    if (!memory_id)
        return std::unexpected(CoreError::storage(fmt::format("memory_vector: no memory_version with id {}", version_id)));
    const auto blob = encode(normalised(vector));
    // The conflict key is version_id alone, so a version holds one vector at a time. Storing one
    // for a second model replaces the first model's row, and pending for the first model then
    // lists the version again.
    TRY(conn.execute("INSERT INTO memory_vector (version_id, memory_id, model_id, vector, embedded_at) VALUES (?1, ?2, ?3, "
                     "?4, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) ON CONFLICT(version_id) DO UPDATE SET memory_id = "
                     "excluded.memory_id, model_id = excluded.model_id, vector = excluded.vector, embedded_at = "
                     "excluded.embedded_at",
                     version_id, *memory_id, model_id, std::span<const std::uint8_t>(blob)));
    return {};
}

Result<std::vector<RetrievalHit>> nearest(db::Connection& conn, std::string_view model_id, std::span<const float> query,
                                          std::size_t limit) {
    // A limit of 0 must leave here: below, kept.size() == limit would hold for an empty heap and
    // kept.front() would be read.
    if (query.empty() || limit == 0) return std::vector<RetrievalHit>{};
    const auto q = normalised(query);
    if (q.size() < dimensions) return std::vector<RetrievalHit>{};
    // The matrix bounds every row's similarity from above; candidates are
    // re-scored exactly from their stored vectors, highest bound first,
    // until no bound left can reach the k-th exact score.
    auto pool = TRY(vector_index::candidates(conn, model_id, q, min_similarity));
    // Used as the heap's "less than", this puts the entry that every other one beats on top, which
    // is the one to evict. The same function given to std::sort puts the best first.
    auto better = [](const std::pair<float, RetrievalHit>& a, const std::pair<float, RetrievalHit>& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second.version_id < b.second.version_id;
    };
    std::vector<std::pair<float, RetrievalHit>> kept;  // a heap, worst on top
    // Keeps the best limit entries. With limit 2 and 0.9 and 0.7 held, 0.8 evicts 0.7, while 0.65
    // is dropped.
    auto admit = [&](std::pair<float, RetrievalHit> entry) {
        if (kept.size() == limit) {
            if (!better(entry, kept.front())) return;
            std::pop_heap(kept.begin(), kept.end(), better);
            kept.pop_back();
        }
        kept.push_back(std::move(entry));
        std::push_heap(kept.begin(), kept.end(), better);
    };
    // The ids are integers read from the index, so they can be written straight into the SQL text.
    auto placeholders = [](const std::vector<std::int64_t>& rowids) {
        std::string ids;
        for (auto id : rowids) {
            if (!ids.empty()) ids += ", ";
            ids += std::to_string(id);
        }
        return ids;
    };
    // The bounds are tight: a first batch a quarter over the limit mostly
    // settles the top k, and every stored vector read is a page read.
    const std::size_t batch = std::max<std::size_t>(32, limit + limit / 4);
    // Limits how many rows are joined and have their content read at once. With limit 10, a batch
    // of 32 scored rows is checked as 20 and then 12, and the second part is skipped if it can no
    // longer matter.
    const std::size_t chunk = std::max<std::size_t>(16, limit * 2);
    while (true) {
        auto next = pool.next(batch);
        if (next.empty()) break;
        if (kept.size() == limit) {
            const float kth = kept.front().first;
            // The comparison is strict because a row whose bound equals the k-th score may still
            // tie with it and win on version id.
            std::erase_if(next, [&](const vector_index::Candidate& c) { return c.upper < kth; });
            // Batches come highest bound first, so when nothing here reaches the k-th score,
            // nothing in a later batch can.
            if (next.empty()) break;
        }
        // Exact scores from the stored vectors alone (row lookups only) ...
        std::vector<std::int64_t> rowids;
        for (const auto& c : next) rowids.push_back(c.rowid);
        std::vector<std::pair<float, std::pair<std::string, std::int64_t>>> scored;
        TRY(conn.for_each(
            fmt::format("SELECT rowid, version_id, vector FROM memory_vector WHERE rowid IN ({}) AND model_id = ?1",
                        placeholders(rowids)),
            [&](db::Statement& s) {
                // SQLite owns this memory and may reuse it once the statement steps on, so the
                // blob is decoded into a copy within the callback.
                const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s.handle(), 2));
                const auto n = static_cast<std::size_t>(sqlite3_column_bytes(s.handle(), 2));
                if (!p || n != vector_bytes) return;
                const float similarity = cosine(q, decode(std::span<const std::uint8_t>(p, n)));
                // The index applied the floor to upper bounds only: a row with bound 0.61 may
                // score 0.59 exactly and has to be dropped here.
                if (similarity >= min_similarity) scored.push_back({similarity, {s.text(1), s.int64(0)}});
            },
            model_id));
        // An IN list returns rows in no promised order. The early break below relies on this sort,
        // which ranks exactly as better does.
        std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first > b.first;
            return a.second.first < b.second.first;
        });
        // ... then admission only for those that could still enter the top k.
        for (std::size_t from = 0; from < scored.size(); from += chunk) {
            const auto& lead = scored[from];
            // The lead is the best of what remains, so if it cannot displace the worst kept entry,
            // the rest cannot either. The hit built here carries only a version id because better
            // reads nothing else.
            if (kept.size() == limit &&
                !better({lead.first, RetrievalHit{lead.second.first, {}, {}, 0}}, kept.front()))
                break;
            std::vector<std::int64_t> ids;
            for (std::size_t i = from; i < std::min(scored.size(), from + chunk); ++i) ids.push_back(scored[i].second.second);
            std::map<std::int64_t, std::pair<std::string, std::string>> admitted;
            // Superseded versions and memories kept out of answers fall away here, after scoring.
            // They never take a place in the heap, so the outer loop goes on fetching batches
            // until enough admitted rows are found or the candidates run out.
            TRY(conn.for_each(
                fmt::format("SELECT v.rowid, v.memory_id, mv.content FROM memory_vector v JOIN memory_version mv ON "
                            "mv.id = v.version_id JOIN memory m ON m.id = mv.memory_id WHERE v.rowid IN ({}) AND "
                            "m.use_in_answers = 1 AND {}",
                            placeholders(ids), live_version),
                [&](db::Statement& s) { admitted[s.int64(0)] = {s.text(1), s.text(2)}; }));
            for (std::size_t i = from; i < std::min(scored.size(), from + chunk); ++i) {
                auto it = admitted.find(scored[i].second.second);
                if (it == admitted.end()) continue;
                admit({scored[i].first, RetrievalHit{scored[i].second.first, it->second.first, it->second.second,
                                                     scored[i].first}});
            }
        }
    }
    // A heap is only partly ordered, so the final ranking needs a full sort.
    std::sort(kept.begin(), kept.end(), better);
    std::vector<RetrievalHit> hits;
    for (auto& [similarity, hit] : kept) hits.push_back(std::move(hit));
    return hits;
}

// The subquery matches the model too, so a version embedded by another model is still pending. A
// blob of the wrong length counts as present until check_and_repair deletes it. The id breaks ties
// in effective_from, which keeps the order stable under the limit.
Result<std::vector<std::pair<std::string, std::string>>> pending(db::Connection& conn, std::string_view model_id,
                                                                  std::size_t limit) {
    std::vector<std::pair<std::string, std::string>> out;
    TRY(conn.for_each(fmt::format("SELECT mv.id, mv.content FROM memory_version mv JOIN memory m ON m.id = mv.memory_id "
                                  "WHERE {} AND NOT EXISTS (SELECT 1 FROM memory_vector v WHERE v.version_id = mv.id AND "
                                  "v.model_id = ?1) ORDER BY mv.effective_from ASC, mv.id ASC LIMIT ?2",
                                  live_version),
                      [&](db::Statement& s) { out.emplace_back(s.text(0), s.text(1)); }, model_id,
                      static_cast<std::int64_t>(limit)));
    return out;
}

Result<Counts> counts(db::Connection& conn, std::string_view model_id) {
    // Only the current wording's vector is searched, so only it counts: a
    // superseded wording's vector left behind never counts its memory twice
    // nor a new wording as passed over.
    auto stored = TRY(conn.query_value<std::int64_t>(
        fmt::format("SELECT count(*) FROM memory_vector v JOIN memory_version mv ON mv.id = v.version_id JOIN memory m "
                    "ON m.id = mv.memory_id WHERE v.model_id = ?1 AND {}",
                    live_version),
        model_id));
    auto live = TRY(conn.query_value<std::int64_t>(fmt::format(
        "SELECT count(*) FROM memory_version mv JOIN memory m ON m.id = mv.memory_id WHERE {}", live_version)));
    return Counts{static_cast<std::uint32_t>(stored.value_or(0)), static_cast<std::uint32_t>(live.value_or(0))};
}

Result<Repair> check_and_repair(db::Connection& conn, std::string_view model_id) {
    auto present = TRY(conn.query_value<std::string>(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'memory_vector'"));
    if (!present) {
        TRY(conn.exec("CREATE TABLE IF NOT EXISTS memory_vector (version_id TEXT PRIMARY KEY NOT NULL REFERENCES "
                      "memory_version (id) ON DELETE CASCADE, memory_id TEXT NOT NULL REFERENCES memory (id) ON DELETE "
                      "CASCADE, model_id TEXT NOT NULL, vector BLOB NOT NULL, embedded_at TEXT NOT NULL); "
                      "CREATE INDEX IF NOT EXISTS idx_memory_vector_model ON memory_vector(model_id); "
                      "CREATE INDEX IF NOT EXISTS idx_memory_vector_memory ON memory_vector(memory_id);"));
        // A table just created is empty, so there is nothing to drop.
        return Repair{0, true};
    }
    // length() of a BLOB counts bytes, so rows of this model that are not exactly 1024 bytes go.
    // Their versions, if live, then appear in pending and can be embedded again; other models'
    // rows are left alone.
    auto dropped = TRY(conn.execute("DELETE FROM memory_vector WHERE model_id = ?1 AND length(vector) <> ?2", model_id,
                                    static_cast<std::int64_t>(vector_bytes)));
    return Repair{static_cast<std::uint64_t>(dropped), false};
}

}  // namespace tolvar::memory::vectors
