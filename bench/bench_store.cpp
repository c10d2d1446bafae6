// Opening the store: creating an empty one (plain and keyed), reopening one that
// is already current (integrity check and pragmas only), and each migration
// on its own against a store just below it, to show where an upgrade's time
// goes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "schema/open.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch() {
    std::string pattern = (fs::temp_directory_path() / "tolvar-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

void BM_OpenEmptyStore(benchmark::State& state) {
    fs::path dir = scratch();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        fs::create_directories(dir);
        state.ResumeTiming();
        auto conn = tolvar::schema::open_with_key(dir / "tolvar.sqlite3", std::nullopt);
        if (!conn) state.SkipWithError(conn.error().message().c_str());
        benchmark::DoNotOptimize(conn);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_OpenEmptyStore)->Unit(benchmark::kMillisecond);

// The same through the encrypting VFS, with a key.
void BM_OpenEmptyKeyedStore(benchmark::State& state) {
    fs::path dir = scratch();
    const std::string key(64, 'a');
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        fs::create_directories(dir);
        state.ResumeTiming();
        auto conn = tolvar::schema::open_with_key(dir / "tolvar.sqlite3", key);
        if (!conn) state.SkipWithError(conn.error().message().c_str());
        benchmark::DoNotOptimize(conn);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_OpenEmptyKeyedStore)->Unit(benchmark::kMillisecond);

void BM_ReopenCurrentStore(benchmark::State& state) {
    fs::path dir = scratch();
    auto path = dir / "tolvar.sqlite3";
    { auto first = tolvar::schema::open_with_key(path, std::nullopt); }
    for (auto _ : state) {
        auto conn = tolvar::schema::open_with_key(path, std::nullopt);
        if (!conn) state.SkipWithError(conn.error().message().c_str());
        benchmark::DoNotOptimize(conn);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_ReopenCurrentStore)->Unit(benchmark::kMillisecond);

// Migration n alone, applied to a store at version n - 1 inside a
// transaction that is rolled back, so every iteration sees the same schema.
void BM_Migration(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto all = tolvar::schema::migrations();
    fs::path dir = scratch();
    // Built by hand: the open path's upgrade checks expect tables that the
    // earlier versions do not have yet.
    auto conn = tolvar::db::Connection::open((dir / "tolvar.sqlite3").string(),
                                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!conn) return state.SkipWithError(conn.error().message.c_str());
    if (!conn->exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"))
        return state.SkipWithError("pragmas failed");
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (!conn->exec(all[i])) return state.SkipWithError("an earlier migration failed");
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (!conn->exec("BEGIN IMMEDIATE")) state.SkipWithError("begin failed");
        state.ResumeTiming();
        if (auto r = conn->exec(all[n - 1]); !r) state.SkipWithError(r.error().message.c_str());
        state.PauseTiming();
        (void)conn->exec("ROLLBACK");
        // The rollback drops the parsed schema; reading it back is no part
        // of the next migration.
        (void)conn->query_value<std::int64_t>("SELECT count(*) FROM sqlite_master");
        state.ResumeTiming();
    }
    conn->close();
    fs::remove_all(dir);
}
BENCHMARK(BM_Migration)->DenseRange(1, 55)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
