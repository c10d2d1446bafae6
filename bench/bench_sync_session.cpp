// A first sync of 20,000 rows between two encrypted stores: one whole
// session over a socket pair (Hellos, the key exchange, tombs, pulls of 250
// rows as frames, acknowledgements) against the same pages read with
// read_changes_after and applied with apply_incoming_batch directly, in the
// same run. The ratio (session / direct) is what the protocol costs on top
// of the store's own work; the goal is at most 1.3. Three pairs of runs;
// direct_ms and session_ms are the last pair's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include "goal.h"
#include "device_link/primitives.h"
#include "device_link/store.h"
#include "schema/open.h"
#include "secrets/store.h"
#include "stream_pair.h"
#include "sync/enable.h"
#include "sync/peers.h"
#include "sync/sqlite_store.h"
#include "sync_transport.h"

namespace {

namespace fs = std::filesystem;
namespace st = tolvar::link::sync_transport;
using namespace tolvar;
using Clock = std::chrono::steady_clock;

constexpr int rows = 20'000;
const std::string key(64, 'c');

fs::path scratch() {
    std::string pattern = (fs::temp_directory_path() / "tolvar-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

db::SharedChatDb open(const fs::path& path) {
    auto conn = schema::open_with_key(path, key);
    if (!conn) std::abort();
    return std::make_shared<db::ChatDb>(std::move(*conn));
}

void must(bool ok) {
    if (!ok) std::abort();
}

// 20,000 rows in 1,000 threads of 19 messages each, entered into the log.
void seed(db::ChatDb& db) {
    auto done = db.with_conn([](db::Connection& c) -> Result<> {
        TRY(sync::enable::enable(c));
        must(c.exec("BEGIN").has_value());
        must(c.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) INSERT INTO thread "
                    "(id, title, created_at, updated_at) SELECT printf('00000000-0000-4000-8000-%012x', i), 'Thread ' "
                    "|| i, '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z' FROM n")
                 .has_value());
        must(c.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 18999) INSERT INTO "
                    "message (id, thread_id, role, created_at, content, finish) SELECT "
                    "printf('00000000-0000-4000-9000-%012x', i), printf('00000000-0000-4000-8000-%012x', i % 1000), "
                    "CASE i % 2 WHEN 0 THEN 'user' ELSE 'assistant' END, printf('2026-12-01T10:%02d:%02d.000Z', "
                    "(i / 60) % 60, i % 60), 'message number ' || i || ' with a few words of text in it', 'stop' FROM n")
                 .has_value());
        must(c.exec("COMMIT").has_value());
        return {};
    });
    must(done.has_value());
}

std::string identity(db::ChatDb& db) {
    auto id = db.with_conn([](db::Connection& c) { return sync::local_device_id(c); });
    must(id.has_value());
    return *id;
}

void introduce(const db::SharedChatDb& a, const std::string& a_id, const db::SharedChatDb& b, const std::string& b_id) {
    must(device_link::DeviceStore(a)
             .add_kind(b_id, device_link::DeviceRole::client, "B", std::nullopt, device_link::DeviceKind::computer)
             .has_value());
    must(device_link::DeviceStore(b)
             .add_kind(a_id, device_link::DeviceRole::server, "A", std::nullopt, device_link::DeviceKind::computer)
             .has_value());
    must(a->with_conn([&](db::Connection& c) { return sync::answer_prompt(c, b_id, true); }).has_value());
    must(b->with_conn([&](db::Connection& c) { return sync::answer_prompt(c, a_id, true); }).has_value());
}

std::int64_t count_messages(db::ChatDb& db) {
    auto n = db.with_conn([](db::Connection& c) -> Result<std::int64_t> {
        auto v = c.query_value<std::int64_t>("SELECT count(*) FROM message");
        if (!v) return std::unexpected(CoreError::from_sqlite(v.error()));
        return v->value_or(0);
    });
    return n.value_or(-1);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_FirstSyncSessionVsDirect(benchmark::State& state) {
    std::vector<double> ratios;
    for (auto _ : state) {
        const auto dir = scratch();
        auto a = open(dir / "a.sqlite3");
        seed(*a);
        const auto a_id = identity(*a);

        // Direct: the same pages of 250, read from A and applied to a fresh store.
        auto direct = open(dir / "direct.sqlite3");
        const auto direct_id = identity(*direct);
        // Applying the first page switches sync on for the fresh store, as
        // the session's handshake does for B.
        auto start = Clock::now();
        std::int64_t after = 0;
        bool more = true;
        while (more) {
            auto page = a->with_conn([&](db::Connection& c) {
                return sync::sqlite_store::read_changes_after(c, after, direct_id, st::default_pull_rows);
            });
            must(page.has_value());
            std::vector<sync::apply::IncomingRow> incoming;
            for (auto& item : page->items) incoming.push_back(std::move(item.row));
            auto applied = direct->with_conn([&](db::Connection& c) {
                return sync::sqlite_store::apply_incoming_batch(c, a_id, sync::wall_now_ms(), incoming);
            });
            must(applied.has_value());
            after = page->last_seq;
            more = page->more;
        }
        const double direct_ms = ms_since(start);
        must(count_messages(*direct) == 19'000);

        // The session: A dials a fresh B; both keyless, so the key moves too.
        auto b = open(dir / "b.sqlite3");
        const auto b_id = identity(*b);
        introduce(a, a_id, b, b_id);
        auto pair = link::StreamPair::make();
        must(pair.has_value());
        // Each side keeps its person key apart, as two computers would.
        const auto ctx_a = st::SyncContext::over(a, "A", device_link::DeviceKind::computer,
                                                 std::make_shared<secrets::MemorySecretStore>());
        const auto ctx_b = st::SyncContext::over(b, "B", device_link::DeviceKind::computer,
                                                 std::make_shared<secrets::MemorySecretStore>());
        start = Clock::now();
        auto listening = std::async(std::launch::async, [&] {
            return st::run_session(ctx_b, st::Side::listening, b_id, a_id, {}, pair->far());
        });
        auto dialled = st::run_session(ctx_a, st::Side::dialling, a_id, b_id, {}, pair->near());
        auto served = listening.get();
        const double session_ms = ms_since(start);
        if (!dialled.outcome || !served.outcome) state.SkipWithError("the session failed");
        must(count_messages(*b) == 19'000);

        state.SetIterationTime((direct_ms + session_ms) / 1000.0);
        state.counters["rows"] = rows;
        state.counters["direct_ms"] = direct_ms;
        state.counters["session_ms"] = session_ms;
        state.counters["bytes"] = static_cast<double>(dialled.bytes_read + dialled.bytes_written);
        ratios.push_back(session_ms / direct_ms);
        fs::remove_all(dir);
    }
    // On a shared machine one pair of runs can be thrown by the load; the
    // median of three pairs, each pair measured back to back, is the figure.
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio"] = ratios[ratios.size() / 2];
    state.counters["ratio_min"] = ratios.front();
    state.counters["ratio_max"] = ratios.back();
    tolvar::bench::goal("first sync of 20,000 rows, session ÷ direct, median of three pairs", ratios[ratios.size() / 2],
                        tolvar::bench::Aim::at_most, 1.3);
}
BENCHMARK(BM_FirstSyncSessionVsDirect)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
