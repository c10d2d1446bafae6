// The engine companions against their baselines, alternating in one run:
// embeddings per second through EmbeddingEngine (prefix, one client per
// call, cut and normalised) versus the same texts posted by a bare loop with
// one connection per request; and hash_file versus sha256sum on one 1 GiB
// file held in the page cache. Each pair's ratio is printed at the end
// (goal: at least 0.95 for both).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/embedding.h"
#include "engine/http.h"
#include "engine/parent_death.h"
#include "inference/subprocess.h"
#include "inference/verification.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 3;

fs::path scratch() {
    static const fs::path folder = [] {
        auto dir = fs::temp_directory_path() / fmt::format("tolvar-bench-companions-{}", ::getpid());
        fs::create_directories(dir);
        return dir;
    }();
    return folder;
}

std::shared_ptr<tolvar::engine::EmbeddingEngine>& engine() {
    static std::shared_ptr<tolvar::engine::EmbeddingEngine> made = [] {
        const fs::path model = scratch() / "embed.gguf";
        auto run = tolvar::inference::subprocess::output_with_timeout(
            {"node",
             {(fs::path(TOLVAR_SOURCE_DIR) / "tools/tiny-model/make-tiny-model.mjs").string(), "--kind", "embed",
              "--width", "320", "--out", model.string()},
             std::nullopt},
            120000ms);
        if (!run || run->status != 0) std::fprintf(stderr, "the tiny model maker failed\n");
        auto options = tolvar::engine::companion::supervisor_options();
        options.load_limit = 60s;
        // The app's own executable sits in front of the engine; this program cannot.
        options.sitter_program = fs::path(TOLVAR_BINARY_DIR) / "app" / "tolvar";
        options.always_sit = true;
        return tolvar::engine::EmbeddingEngine::create(fs::path(TOLVAR_SOURCE_DIR) / "engine/tolvar-engine", model,
                                                       "tiny-embed", options);
    }();
    return made;
}

std::string text_for(std::int64_t i) {
    return fmt::format("note {}: the lighthouse keeper walked the harbour wall at dawn", i % 101);
}

// Seconds and items per benchmark name, summed over the rounds.
std::map<std::string, std::pair<double, double>> totals;

void record(const std::string& name, Clock::duration spent, double items) {
    auto& [seconds, count] = totals[name];
    seconds += std::chrono::duration<double>(spent).count();
    count += items;
}

void BM_EmbedThroughEngine(benchmark::State& state) {
    auto& e = engine();
    if (!e->document_vector("warm")) {
        state.SkipWithError("the embedding engine did not start");
        return;
    }
    std::int64_t i = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        auto v = e->document_vector(text_for(i++));
        if (!v) state.SkipWithError("embedding failed");
        benchmark::DoNotOptimize(v);
    }
    record("embed engine", Clock::now() - start, static_cast<double>(i));
    state.SetItemsProcessed(i);
}

void BM_EmbedBareLoop(benchmark::State& state) {
    auto& e = engine();
    if (!e->document_vector("warm")) {
        state.SkipWithError("the embedding engine did not start");
        return;
    }
    const auto endpoint = e->supervisor->endpoint().value();
    std::int64_t i = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        const std::string body =
            nlohmann::json{{"input", std::string(tolvar::engine::document_prefix) + text_for(i++)}}.dump();
        auto connection = tolvar::engine::open_request(endpoint, "POST", "/v1/embeddings", body, 2s, 100ms);
        if (!connection) {
            state.SkipWithError("connect failed");
            break;
        }
        auto reply = tolvar::engine::read_body(*connection, 300, 64ULL << 20);
        if (!reply) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(reply);
    }
    record("embed bare", Clock::now() - start, static_cast<double>(i));
    state.SetItemsProcessed(i);
}

const fs::path& big_file() {
    static const fs::path path = [] {
        const fs::path p = scratch() / "one-gib.bin";
        std::ofstream out(p, std::ios::binary);
        std::string block(1 << 20, '\0');
        std::uint32_t x = 2463534242u;
        for (int mib = 0; mib < 1024; ++mib) {
            for (auto& c : block) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                c = static_cast<char>(x);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        return p;
    }();
    return path;
}

void BM_HashFile(benchmark::State& state) {
    const auto& file = big_file();
    const auto start = Clock::now();
    for (auto _ : state) {
        auto digest = tolvar::inference::engine::hash_file(file);
        if (!digest) state.SkipWithError("hash failed");
        benchmark::DoNotOptimize(digest);
    }
    record("hash_file", Clock::now() - start, static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1LL << 30));
}

void BM_Sha256sum(benchmark::State& state) {
    const auto& file = big_file();
    const auto start = Clock::now();
    for (auto _ : state) {
        auto run = tolvar::inference::subprocess::output_with_timeout({"sha256sum", {file.string()}, std::nullopt},
                                                                      120000ms);
        if (!run || run->status != 0) state.SkipWithError("sha256sum failed");
        benchmark::DoNotOptimize(run);
    }
    record("sha256sum", Clock::now() - start, static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1LL << 30));
}

double rate(const std::string& name) {
    const auto& [seconds, count] = totals[name];
    return seconds > 0 ? count / seconds : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Never run as a sitter: a supervisor told to sit behind this program
    // would start the benchmark again in every child.
    if (argc > 1 && std::string_view(argv[1]) == "--sit") return 70;
    // The engines are started through this program run as their sitter.
    if (auto sat = tolvar::engine::parent_death::run_sitter_if_requested({argv, static_cast<std::size_t>(argc)})) return *sat;
    for (int round = 0; round < rounds; ++round) {
        benchmark::RegisterBenchmark(fmt::format("EmbedThroughEngine/round:{}", round).c_str(), BM_EmbedThroughEngine)
            ->Iterations(300)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(fmt::format("EmbedBareLoop/round:{}", round).c_str(), BM_EmbedBareLoop)
            ->Iterations(300)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(fmt::format("HashFile/round:{}", round).c_str(), BM_HashFile)
            ->Iterations(2)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(fmt::format("Sha256sum/round:{}", round).c_str(), BM_Sha256sum)
            ->Iterations(2)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("embeddings/s: engine %.1f, bare loop %.1f, ratio %.3f (goal >= 0.95)\n", rate("embed engine"),
                rate("embed bare"), rate("embed bare") > 0 ? rate("embed engine") / rate("embed bare") : 0.0);
    std::printf("1 GiB hashes/s: hash_file %.3f, sha256sum %.3f, ratio %.3f (goal >= 0.95)\n", rate("hash_file"),
                rate("sha256sum"), rate("sha256sum") > 0 ? rate("hash_file") / rate("sha256sum") : 0.0);
    engine().reset();
    std::error_code ec;
    fs::remove_all(scratch(), ec);
    return 0;
}
