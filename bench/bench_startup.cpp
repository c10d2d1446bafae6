// Start-up checks on an already migrated store (goal: under 200 ms), and the
// custody check alone (it runs system programs, so it is measured apart).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "goal.h"
#include "secrets/store.h"
#include "startup/run.h"
#include "startup/storage_custody.h"

namespace {

// mkdtemp writes the chosen name over the X's in place, so the template has to be a writable
// string; the returned pointer is copied into the path before that string goes.
std::filesystem::path fresh_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvar-bench-XXXXXX").string();
    return mkdtemp(pattern.data());
}

void StartupOnMigratedStore(benchmark::State& state) {
    auto folder = fresh_folder();
    // The untimed first run and the timed ones share this keychain and folder, so the timed runs
    // meet the store and secrets the first left behind.
    tolvar::secrets::MemorySecretStore keychain;
    { auto first = tolvar::startup::run(folder, folder / "no-engine", keychain); }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto run = tolvar::startup::run(folder, folder / "no-engine", keychain);
        benchmark::DoNotOptimize(run.report.schema);
    }
    // One clock spans the whole loop, so this is a mean: ten runs in 1,500 ms give 150 ms, within
    // the goal.
    tolvar::bench::goal("start-up checks on a migrated store, mean",
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                            double(state.iterations()),
                        tolvar::bench::Aim::at_most, 200, "ms");
    std::filesystem::remove_all(folder);
}
BENCHMARK(StartupOnMigratedStore)->Unit(benchmark::kMillisecond)->Iterations(10);

void CustodyCheck(benchmark::State& state) {
    // No start-up has run here, so the check sees an empty folder.
    auto folder = fresh_folder();
    for (auto _ : state) benchmark::DoNotOptimize(tolvar::startup::storage_custody::check(folder));
    std::filesystem::remove_all(folder);
}
BENCHMARK(CustodyCheck)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
