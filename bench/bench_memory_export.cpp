// The memory export folder of an encrypted store (BENCH_EXPORT_MEMORIES
// memories of three versions each, 20,000 by default, and BENCH_EXPORT_DOCS
// sealed documents of 4 MiB, 50 by default), against the floor of the same
// work done by hand in the same run: cp -r of the finished folder plus
// sha256sum of its documents. The ratio counter is export / floor (goal:
// at most 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "goal.h"
#include "at_rest/at_rest.h"
#include "at_rest/protected_files.h"
#include "db/chat_db.h"
#include "inference/data_paths.h"
#include "memory/export/folder.h"
#include "memory/records.h"
#include "schema/open.h"

namespace fs = std::filesystem;
using namespace tolvar;

namespace {

const std::string key_hex = "9b05688c2b3e6c1f1f83d9abfb41bd6b5be0cd19137e2179a1f6e2a7c2d4e6f8";

// The fallback serves only when the variable is unset. Text without leading digits reads as 0.
long env_or(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v ? std::strtol(v, nullptr, 10) : fallback;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_MemoryExport(benchmark::State& state) {
    const auto root = fs::temp_directory_path() / "tolvar-bench-memory-export";
    // The directory name is fixed, so whatever an earlier run left there is cleared first.
    fs::remove_all(root);
    fs::create_directories(root);
    const auto paths = inference::DataPaths::under(root);
    // Must precede the first write_protected, which is given no key of its own. The end of the
    // benchmark forgets the key again.
    at_rest::remember_key(key_hex);
    auto conn = schema::open_with_key(paths.db, key_hex);
    if (!conn) std::abort();
    db::ChatDb store(std::move(*conn));
    const long memories = env_or("BENCH_EXPORT_MEMORIES", 20000), docs = env_or("BENCH_EXPORT_DOCS", 50);
    fs::create_directories(paths.source_documents);
    auto loaded = store.with_conn([&](db::Connection& c) -> Result<> {
        TRY(c.exec("BEGIN"));
        // ?1 fills both the id and the date column, so the dates here are id texts such as
        // "m000007". The zero padding keeps them in insertion order.
        auto memory = TRY(c.prepare("INSERT INTO memory (id, kind, status, created_at) VALUES (?1, 'assertion', 'active', ?1)"));
        auto version = TRY(c.prepare("INSERT INTO memory_version (id, memory_id, content, origin_kind, effective_from, "
                                     "created_at) VALUES (?1, ?2, ?3, 'user_entry', ?1, ?1)"));
        for (long i = 0; i < memories; ++i) {
            const std::string id = fmt::format("m{:06}", i);
            TRY(memory.bind(1, id));
            TRY(memory.step());
            // SQLite refuses new bindings on a stepped statement until it is reset.
            memory.reset();
            for (int v = 0; v < 3; ++v) {
                TRY(version.bind(1, fmt::format("{}-v{}", id, v)));
                TRY(version.bind(2, id));
                TRY(version.bind(3, fmt::format("Version {} of memory {}: a sentence of ordinary length.", v, i)));
                TRY(version.step());
                version.reset();
            }
        }
        // No column list is given, so the seven values must follow the table's own column order.
        auto doc = TRY(c.prepare("INSERT INTO source_document VALUES (?1, ?2, 'bench', 'personal', 'normal', 'ingested', ?1)"));
        for (long d = 0; d < docs; ++d) {
            std::string bytes(4u << 20, char('a' + d % 26));
            // The fill letter repeats after 26 documents, so numbers 0 and 26 would otherwise have
            // the same bytes and the same hash. Eight digits replace eight letters, which leaves
            // the size at exactly 4 MiB.
            bytes.replace(0, 8, fmt::format("{:08}", d));
            const std::string id = fmt::format("d{:03}", d);
            auto sealed = at_rest::write_protected(paths.source_documents / id,
                                                   {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
            if (!sealed) std::abort();
            TRY(doc.bind(1, id));
            // The hash is taken over the plain bytes, not over the sealed file on disk.
            TRY(doc.bind(2, memory::sha256_hex(bytes)));
            TRY(doc.step());
            doc.reset();
        }
        // The checkpoint has to follow COMMIT, as SQLite will not run one inside a write
        // transaction. It moves the log into the database file, so the timed export does not start
        // with the load's log.
        TRY(c.exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)"));
        return {};
    });
    if (!loaded) std::abort();

    double export_ms = 0, floor_ms = 0;
    for (auto _ : state) {
        const auto dest = root / "dest";
        // Clearing the target happens before the clock starts.
        fs::remove_all(dest);
        auto start = std::chrono::steady_clock::now();
        auto out = memory::exports::export_cancellable(store, paths, dest.string(), {});
        export_ms = ms_since(start);
        if (!out) {
            state.SkipWithError(out.error().message().c_str());
            break;
        }
        const auto copy = root / "copy";
        fs::remove_all(copy);
        start = std::chrono::steady_clock::now();
        // It copies the folder the export reports as its destination, which need not be the path
        // passed in. The && chain makes a failure at any step a non-zero status, and sync makes
        // the floor wait for its writes to reach the disk. Starting the shell counts towards the
        // floor too.
        const std::string cmd = fmt::format("cp -r '{}' '{}' && sha256sum '{}'/documents/* > /dev/null && sync", out->destination,
                                            copy.string(), copy.string());
        if (std::system(cmd.c_str()) != 0) std::abort();
        floor_ms = ms_since(start);
    }
    state.counters["export_ms"] = export_ms;
    state.counters["cp_sha256sum_ms"] = floor_ms;
    // After a failed export the floor was never timed and is still 0; the counter then reads 0.
    state.counters["export_over_floor"] = floor_ms > 0 ? export_ms / floor_ms : 0;
    tolvar::bench::goal("memory export folder ÷ cp -r and sha256sum", export_ms / floor_ms, tolvar::bench::Aim::at_most,
                        2.0);
    at_rest::remember_key(std::nullopt);
    fs::remove_all(root);
}
// One iteration is enough, since both times come from the clock readings inside the loop and not
// from the runner.
BENCHMARK(BM_MemoryExport)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
