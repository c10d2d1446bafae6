// Start-up checks on an already migrated store, and the custody check alone
// (it runs system programs, so it is measured apart).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "secrets/store.h"
#include "startup/run.h"
#include "startup/storage_custody.h"

namespace {

std::filesystem::path fresh_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvar-bench-XXXXXX").string();
    return mkdtemp(pattern.data());
}

void StartupOnMigratedStore(benchmark::State& state) {
    auto folder = fresh_folder();
    tolvar::secrets::MemorySecretStore keychain;
    { auto first = tolvar::startup::run(folder, folder / "no-engine", keychain); }
    for (auto _ : state) {
        auto run = tolvar::startup::run(folder, folder / "no-engine", keychain);
        benchmark::DoNotOptimize(run.report.schema);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(StartupOnMigratedStore)->Unit(benchmark::kMillisecond)->Iterations(10);

void CustodyCheck(benchmark::State& state) {
    auto folder = fresh_folder();
    for (auto _ : state) benchmark::DoNotOptimize(tolvar::startup::storage_custody::check(folder));
    std::filesystem::remove_all(folder);
}
BENCHMARK(CustodyCheck)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
