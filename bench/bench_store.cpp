// Opening the store: creating and migrating an empty one, and reopening one
// that is already current (integrity check and pragmas only).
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

}  // namespace

BENCHMARK_MAIN();
