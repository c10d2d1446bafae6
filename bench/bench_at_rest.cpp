// The same insert-and-query workload on an encrypted store and on plain
// SQLite, in one run, with the ratio as a counter (encrypted / plain time,
// the median of nine pairs; goal ≤ 1.4).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "db/sqlite.h"
#include "goal.h"
#include "paired.h"

namespace fs = std::filesystem;
using tolvar::db::Connection;

namespace {

// One function does the whole workload on a new file: it fills a table in batches, reopens the
// database, reads by id and by kind, and returns the elapsed milliseconds. The benchmark calls it
// in pairs that differ only in the file name and the key flag. The times gather in the pair
// object, and the medians and the ratio are read from it once the loop is over.
constexpr int rows = 20000;
constexpr int queries = 20000;
const std::string key_hex = "6a09e667f3bcc908bb67ae8584caa73b3c6ef372fe94f82ba54ff53a5f1d36f1";

double run_workload(const fs::path& path, bool encrypted) {
    fs::remove(path);
    // Each pair reuses the same paths, and a log left by the previous round must not meet the new
    // database.
    fs::remove(path.string() + "-wal");
    fs::remove(path.string() + "-shm");
    auto start = std::chrono::steady_clock::now();
    auto conn = Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (encrypted) (void)conn->exec("PRAGMA key = 'x''" + key_hex + "'''");
    (void)conn->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY;"
                     "CREATE TABLE memory(id INTEGER PRIMARY KEY, kind TEXT, body TEXT);"
                     "CREATE INDEX memory_kind ON memory(kind);");
    // The fixed seed gives both stores the same rows and the same look-ups.
    std::mt19937 rng(7);
    // 20,000 rows make 200 transactions of 100 rows, so commits are part of the cost.
    for (int batch = 0; batch < rows / 100; ++batch) {
        auto tx = tolvar::db::Transaction::begin(*conn);
        auto stmt = conn->prepare("INSERT INTO memory(kind, body) VALUES (?, ?)");
        for (int i = 0; i < 100; ++i) {
            stmt->bind_all("kind" + std::to_string(rng() % 50), std::string(150 + rng() % 100, char('a' + rng() % 26)));
            (void)stmt->step();
            // SQLite takes new bindings only after a reset.
            stmt->reset();
        }
        (void)tx->commit();
    }
    // A fresh connection (default cache, as the app runs) reads back through the cipher.
    conn->close();
    conn = Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (encrypted) (void)conn->exec("PRAGMA key = 'x''" + key_hex + "'''");
    auto point = conn->prepare("SELECT length(body) FROM memory WHERE id = ?");
    std::int64_t total = 0;
    for (int i = 0; i < queries; ++i) {
        // A new table numbers its rows from 1, so ids 1 to 20,000 all exist and each look-up finds
        // a row.
        point->bind_all(std::int64_t(1 + rng() % rows));
        if (point->step().value_or(false)) total += point->int64(0);
        point->reset();
    }
    // The inserts use kinds 0 to 49, so these 50 counts cover the whole table, about 400 rows
    // each.
    for (int k = 0; k < 50; ++k)
        total += conn->query_value<std::int64_t>("SELECT count(*) FROM memory WHERE kind = ?", "kind" + std::to_string(k))
                     ->value_or(0);
    benchmark::DoNotOptimize(total);
    conn->close();
    // The span includes both opens, the key set-up and both closes, but not the removal of old
    // files.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_EncryptedVersusPlain(benchmark::State& state) {
    // The process id keeps two runs at the same time out of each other's files.
    fs::path dir = fs::temp_directory_path() / ("tolvar-bench-at-rest-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    tolvar::bench::PairedRatio pairs;
    for (auto _ : state)
        pairs.run([&] { return run_workload(dir / "plain.sqlite3", false); },
                  [&] { return run_workload(dir / "encrypted.sqlite3", true); });
    fs::remove_all(dir);
    state.counters["plain_ms"] = tolvar::bench::median(pairs.baseline);
    state.counters["encrypted_ms"] = tolvar::bench::median(pairs.subject);
    state.counters["ratio"] = pairs.ratio();
    pairs.print("insert-and-query workload, encrypted ÷ plain");
    tolvar::bench::goal("insert-and-query workload, encrypted ÷ plain, median of pairs", pairs.ratio(),
                        tolvar::bench::Aim::at_most, 1.4);
}

}  // namespace

BENCHMARK(BM_EncryptedVersusPlain)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK_MAIN();
