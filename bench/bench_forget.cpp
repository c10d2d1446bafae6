// Forget of one memory on a bulk-loaded store (BENCH_FORGET_MB, 100 by
// default), encrypted and plain, in one run: the command's part before its
// answer (closure, barrier, purge), the time the barrier is held (the purge
// transaction), the clean-up after it, and VACUUM's share of the clean-up
// (a VACUUM of the same file with its checkpoint, timed right after). The
// ratio counter is encrypted clean-up / plain clean-up. Goals on the
// encrypted store: the command ≤ 200 ms, the barrier held ≤ 50 ms, the
// clean-up ≤ 8 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "barrier.h"
#include "goal.h"
#include "db/chat_db.h"
#include "inference/data_paths.h"
#include "memory/forget.h"
#include "memory/forget_cleanup.h"
#include "memory/remember.h"
#include "schema/open.h"
#include "startup/interrupted_operations.h"

namespace fs = std::filesystem;
using namespace tolvar;

namespace {

const std::string key_hex = "bb67ae8584caa73b3c6ef372fe94f82ba54ff53a5f1d36f1510e527fade682d1";

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
    double command = 0, barrier = 0, cleanup = 0, vacuum = 0;
};

Figures run(bool encrypted) {
    const auto root = fs::temp_directory_path() / ("tolvar-bench-forget-" + std::to_string(encrypted));
    fs::remove_all(root);
    fs::create_directories(root);
    const auto paths = inference::DataPaths::under(root);
    auto conn = schema::open_with_key(paths.db, encrypted ? std::optional<std::string>(key_hex) : std::nullopt);
    if (!conn) std::abort();
    db::ChatDb store(std::move(*conn));
    const long mb = std::strtol(std::getenv("BENCH_FORGET_MB") ? std::getenv("BENCH_FORGET_MB") : "100", nullptr, 10);
    std::string a, b;
    (void)store.with_conn([&](db::Connection& c) -> Result<> {
        // Bulk rows of 1 KiB, each a memory with one version.
        TRY(c.exec("BEGIN"));
        auto memory = TRY(c.prepare("INSERT INTO memory (id, kind, status, created_at) VALUES (?1, 'assertion', "
                                    "'active', 'x')"));
        auto version = TRY(c.prepare("INSERT INTO memory_version (id, memory_id, content, origin_kind, effective_from, "
                                     "created_at) VALUES ('v' || ?1, ?1, ?2, 'user_entry', 'x', 'x')"));
        const long rows = mb * 1024 * 3 / 4;
        for (long i = 0; i < rows; ++i) {
            const std::string id = "bulk-" + std::to_string(i);
            std::string text(1024, 'a' + char(i % 26));
            text.replace(0, id.size(), id);
            TRY(memory.bind(1, id));
            TRY(memory.step());
            memory.reset();
            TRY(version.bind(1, id));
            TRY(version.bind(2, text));
            TRY(version.step());
            version.reset();
        }
        TRY(c.exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)"));
        a = TRY(memory::remember(c, "Forget me first", MemoryKind::assertion, "ra"));
        b = TRY(memory::remember(c, "Forget me second", MemoryKind::assertion, "rb"));
        return {};
    });
    Figures out;
    // The command: everything before memory_forget answers.
    auto start = std::chrono::steady_clock::now();
    auto committed = memory::forget_purge(store, paths, memory::EntityKind::memory, a);
    out.command = ms_since(start);
    if (!committed) std::abort();
    start = std::chrono::steady_clock::now();
    (void)memory::complete_forget(store, paths, memory::EntityKind::memory, a, committed->row_id, committed->step,
                                  committed->record_id);
    out.cleanup = ms_since(start);
    // The barrier is held from winning it to the end of the purge transaction.
    (void)store.with_conn([&](db::Connection& c) -> Result<> {
        auto closure = TRY(memory::target_closure(c, memory::EntityKind::memory, b));
        auto row = TRY(startup::interrupted_operations::start(c, startup::interrupted_operations::OperationType::forget,
                                                              memory::forget_key(memory::EntityKind::memory, b),
                                                              "previewed"));
        start = std::chrono::steady_clock::now();
        auto guard = barrier::begin_forget(closure, barrier::forget_wait());
        TRY(memory::commit_forget(c, paths.db, memory::EntityKind::memory, b, row));
        out.barrier = ms_since(start);
        start = std::chrono::steady_clock::now();
        TRY(c.exec("PRAGMA temp_store = MEMORY; VACUUM; PRAGMA wal_checkpoint(TRUNCATE)"));
        out.vacuum = ms_since(start);
        return {};
    });
    fs::remove_all(root);
    return out;
}

void BM_Forget(benchmark::State& state) {
    Figures enc, plain;
    for (auto _ : state) {
        enc = run(true);
        plain = run(false);
    }
    state.counters["enc_command_ms"] = enc.command;
    state.counters["enc_barrier_ms"] = enc.barrier;
    state.counters["enc_cleanup_ms"] = enc.cleanup;
    state.counters["enc_vacuum_share"] = enc.cleanup > 0 ? enc.vacuum / enc.cleanup : 0;
    state.counters["plain_command_ms"] = plain.command;
    state.counters["plain_barrier_ms"] = plain.barrier;
    state.counters["plain_cleanup_ms"] = plain.cleanup;
    state.counters["plain_vacuum_share"] = plain.cleanup > 0 ? plain.vacuum / plain.cleanup : 0;
    state.counters["cleanup_enc_over_plain"] = plain.cleanup > 0 ? enc.cleanup / plain.cleanup : 0;
    using tolvar::bench::Aim;
    tolvar::bench::goal("Forget, the command until its answer, encrypted", enc.command, Aim::at_most, 200, "ms");
    tolvar::bench::goal("Forget, the barrier held, encrypted", enc.barrier, Aim::at_most, 50, "ms");
    tolvar::bench::goal("Forget, the clean-up, encrypted", enc.cleanup / 1000, Aim::at_most, 8, "s");
}
BENCHMARK(BM_Forget)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
