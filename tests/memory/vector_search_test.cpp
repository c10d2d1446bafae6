// Meaning search through the in-process vector matrix against the exact
// scan of every stored vector, on random stores that the connection's own
// writers, a rolled-back transaction and a second connection keep changing.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "memory/fixture.h"
#include "memory/vector_index.h"
#include "memory/vectors.h"
#include "schema/open.h"

namespace tolvar::testing {
namespace {

namespace vectors = memory::vectors;

// Every stored vector of the model, admissible, scored, sorted and cut.
std::vector<std::pair<std::string, float>> exact_scan(db::Connection& conn, const std::string& model,
                                                      const std::vector<float>& query, std::size_t limit) {
    // The slow reference the matrix is held to. It reads the vectors from the table on each call
    // and keeps no state, so a stale matrix cannot mislead it.
    const auto q = vectors::normalised(query);
    std::vector<std::pair<std::string, float>> out;
    EXPECT_TRUE(conn.for_each(
        "SELECT v.version_id, v.vector FROM memory_vector v JOIN memory_version mv ON mv.id = v.version_id JOIN memory "
        "m ON m.id = mv.memory_id WHERE v.model_id = ?1 AND m.status = 'active' AND m.use_in_answers = 1 AND "
        "m.current_version_id = mv.id AND mv.retired_at IS NULL AND mv.content IS NOT NULL",
        [&](db::Statement& s) {
            const auto bytes = s.blob(1);
            // A stored vector of the wrong length is skipped, not decoded. A query whose
            // normalised form comes out short finds nothing at all.
            if (bytes.size() != vectors::vector_bytes || q.size() < vectors::dimensions) return;
            const float similarity = vectors::cosine(q, vectors::decode(bytes));
            // The comparison is false for NaN, so a row whose similarity is not a number drops out
            // here and does not upset the sort.
            if (similarity >= vectors::min_similarity) out.emplace_back(s.text(0), similarity);
        },
        model));
    // Highest score first, equal scores by version id. The tie rule decides which row survives the
    // cut when scores are equal at the limit, so the search under test has to use the same one.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.first == b.first) return false;
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
    if (out.size() > limit) out.resize(limit);
    return out;
}

// A store filled from one generator with a fixed seed, so a failure comes back on the next run.
// Rows and queries draw from the same sequence, which means that adding a draw anywhere changes
// everything after it.
struct RandomStore {
    MemoryStore s;
    std::mt19937 rng{17};
    std::vector<std::vector<float>> centres;
    int next = 0;

    RandomStore() {
        std::normal_distribution<float> n(0, 1);
        for (int c = 0; c < 4; ++c) {
            std::vector<float> v(vectors::dimensions);
            for (auto& x : v) x = n(rng);
            centres.push_back(v);
        }
    }

    // Near one centre: the noise decides how similar, so many rows sit above
    // the floor and ties between close scores are common.
    std::vector<float> near() {
        // The centre and the noise both have unit spread, so a row's cosine with its centre is
        // roughly 1 / sqrt(1 + sigma * sigma): about 0.999 for a sigma of 0.05 and about 0.64 for
        // 1.2. Rows of different centres come out near 0.
        std::normal_distribution<float> n(0, 1);
        std::uniform_real_distribution<float> spread(0.05f, 1.2f);
        const auto& c = centres[rng() % centres.size()];
        const float sigma = spread(rng);
        std::vector<float> v(vectors::dimensions);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = c[i] + sigma * n(rng);
        return v;
    }

    std::string add(db::Connection& conn, const std::string& model) {
        const std::string m = "m" + std::to_string(next), v = "v" + std::to_string(next);
        ++next;
        // About one memory in ten is deleted and one in eight private. Their vectors are stored
        // like the others, so the search has to leave them out by itself.
        const char* status = rng() % 10 == 0 ? "deleted" : "active";
        // A memory and its version point at each other, so the memory goes in with no current
        // version and is pointed at it once the version exists.
        EXPECT_TRUE(conn.execute("INSERT INTO memory (id, kind, status, current_version_id, created_at, use_in_answers) "
                                 "VALUES (?1, 'assertion', ?2, NULL, '2026-01-01T00:00:00.000Z', ?3)",
                                 m, status, std::int64_t(rng() % 8 != 0)));
        EXPECT_TRUE(conn.execute("INSERT INTO memory_version (id, memory_id, content, origin_kind, effective_from, "
                                 "created_at) VALUES (?1, ?2, 'text', 'user_entry', '2026-01-01T00:00:00.000Z', "
                                 "'2026-01-01T00:00:00.000Z')",
                                 v, m));
        EXPECT_TRUE(conn.execute("UPDATE memory SET current_version_id = ?1 WHERE id = ?2", v, m));
        auto vector = near();
        // About one vector in forty has a component that is not a number. Storing it must succeed,
        // and the search and the exact scan must then still agree.
        if (rng() % 40 == 0) vector[rng() % vector.size()] = NAN;
        EXPECT_TRUE(vectors::store(conn, v, model, vector));
        return v;
    }
};

void expect_same(db::Connection& conn, RandomStore& r, const char* when) {
    // Twelve queries at three limits, 36 comparisons a call. Limit 1 leans on the order at the
    // very top, while 100 can reach past the last row above the floor.
    for (int i = 0; i < 12; ++i) {
        auto query = r.near();
        for (std::size_t limit : {std::size_t{1}, std::size_t{8}, std::size_t{100}}) {
            SCOPED_TRACE(fmt::format("{}: query {} limit {}", when, i, limit));
            auto got = vectors::nearest(conn, "embed", query, limit);
            ASSERT_TRUE(got) << got.error().message();
            std::vector<std::pair<std::string, float>> ids;
            // The score is narrowed to float because the exact scan holds floats. The comparison
            // after it allows no tolerance: ids, scores and order must all be equal.
            for (const auto& h : *got) ids.emplace_back(h.version_id, float(h.score));
            EXPECT_EQ(ids, exact_scan(conn, "embed", query, limit));
        }
    }
}

TEST(VectorSearch, TopKEqualsTheExactScanWhileTheStoreChanges) {
    RandomStore r;
    std::vector<std::string> versions;
    r.s.run([&](db::Connection& conn) -> Result<> {
        // Every ninth row belongs to another model and must not turn up in searches for embed.
        // Versions 3 and 4, spoiled below, are not among those, so they would be found if they
        // were not skipped.
        for (int i = 0; i < 1500; ++i) versions.push_back(r.add(conn, i % 9 == 0 ? "other" : "embed"));
        // Rows the search must skip: a wrong length, a zero vector.
        TRY(conn.execute("UPDATE memory_vector SET vector = zeroblob(1020) WHERE version_id = ?1", versions[3]));
        // 1024 bytes is the full length, so this row passes the length check and has to be dropped
        // for its content. The 1020 bytes above are one float short.
        TRY(conn.execute("UPDATE memory_vector SET vector = zeroblob(1024) WHERE version_id = ?1", versions[4]));
        expect_same(conn, r, "loaded");

        // The connection's own writers: new, replaced, removed and cascaded rows.
        for (int i = 0; i < 200; ++i) versions.push_back(r.add(conn, "embed"));
        // (A version removed below refuses its vector; that is fine here.)
        for (int i = 0; i < 100; ++i) (void)vectors::store(conn, versions[r.rng() % versions.size()], "embed", r.near());
        // Plain SQL, not the vector writer, so the matrix has to learn of removed rows however
        // they were removed.
        TRY(conn.exec("DELETE FROM memory_vector WHERE rowid % 11 = 3"));
        // This touches no vector at all: a memory gone private has to leave the results although
        // its row in the matrix is unchanged.
        TRY(conn.exec("UPDATE memory SET use_in_answers = 0 WHERE rowid % 13 = 1"));
        // The pointer is cleared before the versions are deleted, so no memory is left pointing at
        // a version that is gone.
        TRY(conn.exec("UPDATE memory SET current_version_id = NULL WHERE rowid % 17 = 2; DELETE FROM memory_version "
                      "WHERE memory_id IN (SELECT id FROM memory WHERE rowid % 17 = 2)"));
        expect_same(conn, r, "written");

        // A write rolled back leaves what was there.
        TRY(conn.exec("BEGIN"));
        // Uncommitted writes of the connection itself must show in its own searches, as they do in
        // the scan.
        for (int i = 0; i < 50; ++i) (void)vectors::store(conn, versions[r.rng() % versions.size()], "embed", r.near());
        expect_same(conn, r, "inside a transaction");
        TRY(conn.exec("ROLLBACK"));
        // The searches inside the transaction saw the new vectors. After the rollback the matrix
        // must not go on answering from them.
        expect_same(conn, r, "rolled back");
        return {};
    });

    // Another connection's commit.
    {
        // The second connection lives in this block and is closed before the first one searches
        // again.
        auto other = schema::open_with_key(r.s.path, std::nullopt);
        ASSERT_TRUE(other) << other.error().message();
        for (int i = 0; i < 100; ++i) (void)vectors::store(*other, versions[i], "embed", r.near());
        ASSERT_TRUE(other->exec("DELETE FROM memory_vector WHERE rowid % 5 = 0"));
    }
    r.s.run([&](db::Connection& conn) -> Result<> {
        // The first connection made none of these changes, so it has to notice the other's commits
        // before it answers from memory.
        expect_same(conn, r, "after another connection");
        // Shows that the matrix holds rows for this connection; equal results alone would not
        // prove that it was in use.
        EXPECT_GT(memory::vector_index::footprint(conn).rows, 1000u);
        return {};
    });
}

// Rows whose int8 rounding is nearly as bad as it gets: every component but
// the largest sits 0.45 of a step off a code, and one query leans on
// exactly those errors.
std::vector<float> off_steps(std::mt19937& rng) {
    // With 127 steps to 1, a component built from code 10 is 10.45 / 127 or 9.55 / 127, and
    // rounding moves it by 0.45 of a step.
    std::vector<float> v(vectors::dimensions);
    for (auto& x : v) x = (float(int(rng() % 253) - 126) + (rng() % 2 ? 0.45f : -0.45f)) / 127.0f;
    // The others reach at most 126.45 / 127, so this 1 is the largest component. It fixes the
    // scale at 127 steps, which keeps the rest 0.45 off.
    v[rng() % v.size()] = 1;
    return v;
}

std::vector<float> against(const std::vector<float>& v) {
    std::vector<float> q(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        // 10.45 rounds to 10 and gives +0.45, so the query takes 1 there; 9.55 also rounds to 10
        // and gives -0.45, so it takes -1. Every product of error and query is then positive and
        // the errors add up instead of cancelling. The component at exactly 127 gives 0.
        const float off = v[i] * 127.0f - std::nearbyint(v[i] * 127.0f);
        q[i] = off > 0 ? 1.0f : off < 0 ? -1.0f : 0.0f;
    }
    return q;
}

// A store large enough that the scan is split between threads: every row
// comes back exactly once under a floor nothing misses, with a bound no
// smaller than its exact cosine, highest bound first; and the top k still
// equals the exact scan's.
TEST(VectorSearch, BoundsHoldForEveryRowOfASplitScan) {
    RandomStore r;
    std::vector<std::vector<float>> worst;
    // Keyed by rowid, since that is how a candidate names its row.
    std::map<std::int64_t, std::vector<float>> stored;
    r.s.run([&](db::Connection& conn) -> Result<> {
        // One transaction and three prepared statements for all 25,001 rows; a commit for each row
        // would make the fill far slower.
        TRY(conn.exec("BEGIN"));
        auto memory = TRY(conn.prepare("INSERT INTO memory (id, kind, status, current_version_id, created_at) VALUES "
                                       "(?1, 'assertion', 'active', NULL, '2026-01-01T00:00:00.000Z')"));
        auto version = TRY(conn.prepare("INSERT INTO memory_version (id, memory_id, content, origin_kind, "
                                        "effective_from, created_at) VALUES (?1, ?2, 'text', 'user_entry', "
                                        "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')"));
        auto point = TRY(conn.prepare("UPDATE memory SET current_version_id = ?1 WHERE id = ?2"));
        for (int i = 0; i < 25'001; ++i) {
            const std::string m = "m" + std::to_string(i), v = "v" + std::to_string(i);
            // SQLite does not take new bindings on a statement that has been stepped until it is
            // reset. On the first round the reset changes nothing.
            for (auto* s : {&memory, &version, &point}) s->reset();
            TRY(memory.bind_all(m));
            TRY(version.bind_all(v, m));
            TRY(point.bind_all(v, m));
            TRY(memory.step());
            TRY(version.step());
            TRY(point.step());
            auto vector = i % 7 == 0 ? off_steps(r.rng) : r.near();
            if (i % 7 == 0 && worst.size() < 3) worst.push_back(vector);
            TRY(vectors::store(conn, v, "embed", vector));
        }
        TRY(conn.exec("COMMIT"));
        // The vectors are read back from the table, so the exact cosine is worked out on what was
        // stored and not on what was generated.
        TRY(conn.for_each("SELECT rowid, vector FROM memory_vector WHERE model_id = 'embed'",
                          [&](db::Statement& s) { stored[s.int64(0)] = vectors::decode(s.blob(1)); }));
        return {};
    });
    std::vector<std::vector<float>> queries;
    for (const auto& v : worst) queries.push_back(against(v));
    for (int i = 0; i < 3; ++i) queries.push_back(r.near());
    r.s.run([&](db::Connection& conn) -> Result<> {
        for (std::size_t n = 0; n < queries.size(); ++n) {
            SCOPED_TRACE(fmt::format("query {}", n));
            const auto q = vectors::normalised(queries[n]);
            // A cosine does not go below -1, so a floor of -2 keeps every row.
            auto pool = TRY(memory::vector_index::candidates(conn, "embed", q, -2.0f));
            std::vector<memory::vector_index::Candidate> all;
            // An empty batch marks the end of the pool.
            for (auto batch = pool.next(1000); !batch.empty(); batch = pool.next(1000))
                all.insert(all.end(), batch.begin(), batch.end());
            EXPECT_EQ(all.size(), stored.size());
            // Equal bounds may stand side by side; a later bound higher than an earlier one fails.
            EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.upper > b.upper; }));
            std::set<std::int64_t> seen;
            std::size_t loose = 0;
            for (const auto& c : all) {
                // insert reports false for a rowid met before. With no repeats, no strangers and
                // the right total, each stored row has come back exactly once.
                EXPECT_TRUE(seen.insert(c.rowid).second) << c.rowid;
                auto it = stored.find(c.rowid);
                if (it == stored.end()) {
                    ADD_FAILURE() << "not a stored row: " << c.rowid;
                    continue;
                }
                const float exact = vectors::cosine(q, it->second);
                // A bound below the exact cosine could cut off a row that belongs in the result.
                // These are counted so that a broken bound shows as one number for the query, not
                // thousands of failures.
                if (c.upper < exact) ++loose;
                // The bound must be tight as well: one of 1 for every row would hold too, but
                // would rule nothing out.
                EXPECT_LT(c.upper - exact, 0.05f) << c.rowid;
            }
            EXPECT_EQ(loose, 0u);
        }
        for (std::size_t n = 0; n < queries.size(); ++n) {
            // One scan at 50 serves all three limits: the order is the same, so the best 8 are the
            // first 8 of the 50. The cut below is held to the list's size, as fewer than 50 rows
            // may reach the floor.
            auto exact = exact_scan(conn, "embed", queries[n], 50);
            for (std::size_t limit : {std::size_t{1}, std::size_t{8}, std::size_t{50}}) {
                SCOPED_TRACE(fmt::format("query {} limit {}", n, limit));
                auto got = TRY(vectors::nearest(conn, "embed", queries[n], limit));
                std::vector<std::pair<std::string, float>> ids;
                for (const auto& h : got) ids.emplace_back(h.version_id, float(h.score));
                EXPECT_EQ(ids, std::vector(exact.begin(), exact.begin() + std::ptrdiff_t(std::min(limit, exact.size()))));
            }
        }
        return {};
    });
}

// Each row's first half is scanned alone first: under any floor, a row left
// out there could not reach it, and a row kept has its whole row's bound.
// Rows and queries lean on one half or the other, so each term of the
// first-half bound is needed.
TEST(VectorSearch, TheFirstHalfPassLeavesOutOnlyRowsThatCannotReachTheFloor) {
    RandomStore r;
    // Mode 1 shrinks the first half to a twentieth, mode 2 the second half, and mode 0 leaves the
    // vector as it is. A row of mode 1 shows little in its first half, so its bound there rests on
    // what the rest could still add.
    auto lean = [&](std::vector<float> v, int mode) {
        const std::size_t half = v.size() / 2;
        for (std::size_t i = 0; i < v.size(); ++i)
            if ((mode == 1 && i < half) || (mode == 2 && i >= half)) v[i] *= 0.05f;
        return v;
    };
    std::map<std::int64_t, std::vector<float>> stored;
    r.s.run([&](db::Connection& conn) -> Result<> {
        for (int i = 0; i < 900; ++i) {
            const auto v = r.add(conn, "embed");
            // This replaces the vector add has just stored, and with it any NaN, so each stored
            // row has a proper cosine. The 900 rows split into 300 of each mode.
            TRY(vectors::store(conn, v, "embed", lean(r.near(), i % 3)));
        }
        TRY(conn.for_each("SELECT rowid, vector FROM memory_vector WHERE model_id = 'embed'",
                          [&](db::Statement& s) { stored[s.int64(0)] = vectors::decode(s.blob(1)); }));
        return {};
    });
    // Takes the pool by value, empties it and keeps each row's bound by rowid. The order is lost,
    // which does not matter to the checks here.
    auto drain = [](memory::vector_index::Candidates pool) {
        std::map<std::int64_t, float> out;
        for (auto batch = pool.next(500); !batch.empty(); batch = pool.next(500))
            for (const auto& c : batch) out[c.rowid] = c.upper;
        return out;
    };
    r.s.run([&](db::Connection& conn) -> Result<> {
        for (int n = 0; n < 9; ++n) {
            const auto q = vectors::normalised(lean(r.near(), n % 3));
            const auto every = drain(TRY(memory::vector_index::candidates(conn, "embed", q, -2.0f)));
            // add has marked some memories deleted or private, and their rows are counted here as
            // well: the candidates are every vector of the model, and which memories may be shown
            // is not decided at this stage.
            EXPECT_EQ(every.size(), stored.size());
            for (float floor : {0.2f, 0.5f, 0.6f, 0.8f}) {
                SCOPED_TRACE(fmt::format("query {} floor {}", n, floor));
                const auto kept = drain(TRY(memory::vector_index::candidates(conn, "embed", q, floor)));
                std::size_t reaching = 0;
                for (const auto& [rowid, v] : stored) {
                    // Only rows that reach the floor are required. One below it may be kept too,
                    // since its bound can lie above the floor while its cosine does not.
                    if (vectors::cosine(q, v) < floor) continue;
                    ++reaching;
                    EXPECT_TRUE(kept.contains(rowid)) << rowid;
                }
                // The bounds must be equal to the bit, so a row that passes the first half gets
                // the same bound as when nothing is left out. at throws for a row the full pool
                // did not have.
                for (const auto& [rowid, upper] : kept) EXPECT_EQ(upper, every.at(rowid)) << rowid;
                // At the three lower floors some row must reach the floor, or the check above
                // would pass without testing anything. At 0.8 a query may have none.
                if (floor < 0.7f) {
                    EXPECT_GT(reaching, 0u);
                }
            }
        }
        return {};
    });
}

}  // namespace
}  // namespace tolvar::testing
