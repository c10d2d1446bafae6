// Spawn-to-ready time of the real engine on the tiny test model: one
// supervised start (key file, address, spawn, /health polling) and its stop.
// Run from the source tree after scripts/install-deps.sh.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/supervisor.h"
#include "inference/subprocess.h"

namespace fs = std::filesystem;
using namespace tolvar;

namespace {

fs::path source_dir() {
    const char* dir = std::getenv("TOLVAR_SOURCE_DIR");
    return dir ? fs::path(dir) : fs::current_path();
}

struct Setup {
    fs::path folder;
    fs::path model;
    bool ok = false;

    Setup() {
        std::string pattern = (fs::temp_directory_path() / "tolvar-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return;
        folder = pattern;
        model = folder / "tiny-chat.gguf";
        auto made = inference::subprocess::output_with_timeout(
            {"node",
             {(source_dir() / "tools" / "tiny-model" / "make-tiny-model.mjs").string(), "--kind", "chat", "--out",
              model.string()},
             std::nullopt},
            std::chrono::seconds(60));
        ok = made && made->status == 0;
    }
    ~Setup() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

void BM_EngineSpawnToReadyUnixSocket(benchmark::State& state) {
    static Setup setup;
    if (!setup.ok) {
        state.SkipWithError("could not make the tiny model (run from the source tree with node installed)");
        return;
    }
    // Direct start over a UNIX socket: the bench program is not the app, so it
    // has no sitter.
    ::setenv("APP_SANDBOX_CONTAINER_ID", "bench", 1);
    engine::SupervisorOptions options;
    options.log_dir = setup.folder / "logs";
    engine::EngineSupervisor supervisor(source_dir() / "engine" / "tolvar-engine", options);
    engine::EngineConfig config;
    config.model = setup.model;
    config.ctx_size = 256;
    config.jinja = true;
    for (auto _ : state) {
        auto started = supervisor.start_with(config, false);
        if (!started) {
            state.SkipWithError(started.error().message().c_str());
            break;
        }
        state.PauseTiming();
        supervisor.stop();
        state.ResumeTiming();
    }
    ::unsetenv("APP_SANDBOX_CONTAINER_ID");
}

BENCHMARK(BM_EngineSpawnToReadyUnixSocket)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
