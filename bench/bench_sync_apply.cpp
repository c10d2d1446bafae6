// Sync on an encrypted store: 10,000 received message rows applied in
// batches of 1,000 against the same rows inserted by plain SQL in one
// transaction (the ratio is the cost of merging, stamping and logging), and
// pages of 1,000 changes read from a log of 100,000 rows (p50 and p95).
// Goals: ratio ≤ 3, page p95 ≤ 50 ms. One run each: the stores are large
// and built once.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "goal.h"
#include "schema/open.h"
#include "sync/enable.h"
#include "sync/peers.h"
#include "sync/sqlite_store.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvar;
using Clock = std::chrono::steady_clock;

const std::string key(64, 'b');

fs::path scratch() {
    std::string pattern = (fs::temp_directory_path() / "tolvar-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// Opens an encrypted store holding the one thread that the benchmark messages hang from. Sync,
// when wanted, goes on before that row is written. Any failure aborts, so a caller always gets a
// usable connection.
db::Connection open(const fs::path& path, bool sync_on) {
    auto conn = schema::open_with_key(path, key);
    if (!conn) std::abort();
    if (sync_on && !sync::enable::enable(*conn)) std::abort();
    if (!conn->exec("INSERT INTO thread (id, title, created_at, updated_at) VALUES "
                    "('00000000-0000-4000-8000-000000000001', 't', '2026-12-01T10:00:00.000Z', 'x')"))
        std::abort();
    return std::move(*conn);
}

// Puts n in the last group as twelve hex digits: 255 ends in 0000000000ff. Both stores get the
// same ids for the same n.
std::string id(int n) { return fmt::format("00000000-0000-4000-9000-{:012x}", n); }

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_ApplyVsPlainInsert(benchmark::State& state) {
    // rows must stay a multiple of batch: the loop below slices a full batch each time, and a
    // remainder would read past the end of incoming.
    constexpr int rows = 10'000, batch = 1'000;
    const auto now = sync::wall_now_ms();
    // Built once, ahead of any clock, so making the rows and their stamps is no part of the apply
    // time.
    std::vector<sync::merge::IncomingRow> incoming;
    for (int i = 0; i < rows; ++i) {
        sync::merge::StoredRow r{{{"id", id(i)},
                                  {"thread_id", "00000000-0000-4000-8000-000000000001"},
                                  {"role", i % 2 ? "assistant" : "user"},
                                  {"created_at", "2026-12-01T10:00:00.000Z"},
                                  {"content", fmt::format("message number {} with a few words of text", i)},
                                  {"finish", "stop"}},
                                 {}};
        // All rows share one wall time, so the counter i is what tells their stamps apart. The
        // device id is the one later named as the sender of the batches.
        r.set_lane_stamp("body", {"feedfacefeedfacefeedfacefeedface", static_cast<std::uint64_t>(now), static_cast<std::uint32_t>(i)});
        incoming.push_back(*sync::merge::IncomingRow::row("message", id(i), std::move(r)));
    }
    for (auto _ : state) {
        const auto dir = scratch();
        auto synced = open(dir / "synced.sqlite3", true);
        // The plain store has the same key, so encryption weighs on both sides of the ratio; sync
        // is what differs.
        auto plain = open(dir / "plain.sqlite3", false);

        auto start = Clock::now();
        for (int from = 0; from < rows; from += batch) {
            // The slice is copied inside the timed span, so its cost counts towards apply_ms.
            std::vector<sync::merge::IncomingRow> part(incoming.begin() + from, incoming.begin() + from + batch);
            auto r = sync::sqlite_store::apply_incoming_batch(synced, "feedfacefeedfacefeedfacefeedface", now, part);
            // A batch that merged fewer rows did less work than the plain inserts, so its time
            // would not be comparable.
            if (!r || r->applied != static_cast<std::uint64_t>(batch)) state.SkipWithError("apply failed");
        }
        const double apply_ms = ms_since(start);

        start = Clock::now();
        // Without an explicit transaction SQLite would commit after every insert, and the ratio
        // would mostly measure commits.
        if (!plain.exec("BEGIN")) std::abort();
        for (int i = 0; i < rows; ++i) {
            auto r = plain.execute("INSERT INTO message (id, thread_id, role, created_at, content, finish) VALUES "
                                   "(?1, ?2, ?3, ?4, ?5, ?6)",
                                   id(i), std::string("00000000-0000-4000-8000-000000000001"),
                                   std::string(i % 2 ? "assistant" : "user"), std::string("2026-12-01T10:00:00.000Z"),
                                   fmt::format("message number {} with a few words of text", i), std::string("stop"));
            if (!r) std::abort();
        }
        if (!plain.exec("COMMIT")) std::abort();
        const double plain_ms = ms_since(start);

        // Manual time is in seconds: 1,200 ms of applying and 600 ms of inserting are reported as
        // 1.8, with a ratio of 2. Opening and removing the stores stays out of it.
        state.SetIterationTime((apply_ms + plain_ms) / 1000.0);
        state.counters["apply_ms"] = apply_ms;
        state.counters["plain_sql_ms"] = plain_ms;
        state.counters["ratio"] = apply_ms / plain_ms;
        tolvar::bench::goal("10,000 received rows applied ÷ inserted by plain SQL", apply_ms / plain_ms,
                            tolvar::bench::Aim::at_most, 3);
        // Both connections close before their folder is deleted.
        synced.close();
        plain.close();
        fs::remove_all(dir);
    }
}
BENCHMARK(BM_ApplyVsPlainInsert)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReadChangesPages(benchmark::State& state) {
    constexpr int log_rows = 100'000, pages = 100;
    for (auto _ : state) {
        const auto dir = scratch();
        auto conn = open(dir / "synced.sqlite3", true);
        // A single recursive statement fills the table with sync already on, so the rows reach the
        // change log without 100,000 separate calls.
        if (!conn.exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) INSERT "
                                   "INTO person_alias (alias, canonical, created_at) SELECT 'alias' || i, 'person' || "
                                   "i, '2026-12-01T10:00:00.000Z' FROM n",
                                   log_rows)))
            std::abort();
        auto max = sync::sqlite_store::max_log_seq(conn);
        // The page positions below are derived from this number, so a log shorter than the
        // inserted rows ends the run.
        if (!max || *max < log_rows) std::abort();
        std::vector<double> times;
        for (int p = 0; p < pages; ++p) {
            // Spreads the starting points over the log while leaving at least 1,000 entries after
            // the last. With a max of 100,000, p = 0 starts after 0, p = 1 after 990 and p = 99
            // after 98,010. Neighbouring pages overlap a little.
            const std::int64_t after = static_cast<std::int64_t>(p) * (*max - 1000) / pages;
            auto start = Clock::now();
            auto page = sync::sqlite_store::read_changes_after(conn, after, "0123456789abcdef0123456789abcdef", 1000);
            times.push_back(ms_since(start));
            // The time is taken before this check. A page under 1,000 rows would look faster than
            // a full one and flatter the p95.
            if (!page || page->items.size() != 1000) state.SkipWithError("short page");
        }
        std::sort(times.begin(), times.end());
        // The reported time is the median page, not the sum of all of them. With 100 sorted times,
        // index 50 is the p50 and index 95, the fifth slowest, is the p95.
        state.SetIterationTime(times[times.size() / 2] / 1000.0);
        state.counters["p50_ms"] = times[times.size() / 2];
        state.counters["p95_ms"] = times[times.size() * 95 / 100];
        tolvar::bench::goal("read_changes_after, pages of 1,000 at 100,000 log rows, p95", times[times.size() * 95 / 100],
                            tolvar::bench::Aim::at_most, 50, "ms");
        conn.close();
        fs::remove_all(dir);
    }
}
BENCHMARK(BM_ReadChangesPages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
