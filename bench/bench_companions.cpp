// The engine companions against their baselines, alternating in one run:
// embeddings per second through EmbeddingEngine (prefix, one client per
// call, the reply parsed, cut and normalised) versus the same texts posted
// by a bare loop with one connection per request, and the engine client
// alone, which tells the client's cost from the engine's; and hash_file
// versus sha256sum on one 1 GiB file held in the page cache. Each pair's
// ratio is printed at the end (goal: at least 0.95 for both).
//
// The embeddings alternate request by request and print medians and this
// process's own processor time besides the rates: each request waits ~10 ms
// on the engine child, whose threads share a busy machine, so a few stalls
// move the rates by more than everything this side of the socket costs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "goal.h"
#include "thread_clock.h"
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
// Every single embedding's wall time, per way of asking, and the sum of
// this thread's processor time for them (our own cost, without the engine's).
std::map<std::string, std::vector<double>> samples;
std::map<std::string, double> cpu_seconds;

void record(const std::string& name, Clock::duration spent, double items) {
    auto& [seconds, count] = totals[name];
    seconds += std::chrono::duration<double>(spent).count();
    count += items;
}

// The three ways of asking for one embedding of the same text.
bool through_engine(const std::string& text) {
    auto v = engine()->document_vector(text);
    benchmark::DoNotOptimize(v);
    return v.has_value();
}

bool bare_post(const tolvar::engine::EngineEndpoint& endpoint, const std::string& text) {
    const std::string body = nlohmann::json{{"input", std::string(tolvar::engine::document_prefix) + text}}.dump();
    auto connection = tolvar::engine::open_request(endpoint, "POST", "/v1/embeddings", body, 2s, 100ms);
    if (!connection) return false;
    auto reply = tolvar::engine::read_body(*connection, 300, 64ULL << 20);
    benchmark::DoNotOptimize(reply);
    return reply.has_value();
}

// The engine client alone (the request, the reply parsed into values),
// without the engine's endpoint look-up, cut and normalising: shows which
// side of the client a difference lies on.
bool client_only(const tolvar::engine::LlamaClient& client, const std::string& text) {
    auto v = client.embed(std::string(tolvar::engine::document_prefix) + text);
    benchmark::DoNotOptimize(v);
    return v.has_value();
}

// One iteration asks each way once, for the same text, in an order that
// turns each iteration, so a change of the machine's load mid-run falls on
// all three alike.
void BM_EmbedAlternating(benchmark::State& state) {
    auto& e = engine();
    if (!e->document_vector("warm")) {
        state.SkipWithError("the embedding engine did not start");
        return;
    }
    const auto endpoint = e->supervisor->endpoint().value();
    tolvar::engine::LlamaClient client(endpoint);
    client.request_limit = 30s;
    static const char* const names[] = {"embed engine", "embed bare", "embed client"};
    std::int64_t i = 0;
    for (auto _ : state) {
        const std::string text = text_for(i);
        for (int k = 0; k < 3; ++k) {
            const int way = static_cast<int>((i + k) % 3);
            const double cpu_start = tolvar::bench::thread_seconds();
            const auto start = Clock::now();
            const bool ok = way == 0 ? through_engine(text) : way == 1 ? bare_post(endpoint, text) : client_only(client, text);
            const auto spent = Clock::now() - start;
            cpu_seconds[names[way]] += tolvar::bench::thread_seconds() - cpu_start;
            if (!ok) state.SkipWithError("an embedding failed");
            record(names[way], spent, 1);
            samples[names[way]].push_back(std::chrono::duration<double>(spent).count());
        }
        ++i;
    }
    state.SetItemsProcessed(3 * i);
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

// The q-quantile of one way's wall times (0.5 the median).
double quantile(const std::string& name, double q) {
    auto values = samples[name];
    if (values.empty()) return 0;
    const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

}  // namespace

int main(int argc, char** argv) {
    // Never run as a sitter: a supervisor told to sit behind this program
    // would start the benchmark again in every child.
    if (argc > 1 && std::string_view(argv[1]) == "--sit") return 70;
    // The engines are started through this program run as their sitter.
    if (auto sat = tolvar::engine::parent_death::run_sitter_if_requested({argv, static_cast<std::size_t>(argc)})) return *sat;
    for (int round = 0; round < rounds; ++round) {
        benchmark::RegisterBenchmark(fmt::format("EmbedAlternating/round:{}", round).c_str(), BM_EmbedAlternating)
            ->Iterations(400)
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
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("embeddings/s: engine %.1f, bare loop %.1f\n", rate("embed engine"), rate("embed bare"));
    std::fflush(stdout);
    tolvar::bench::goal("embeddings/s, engine ÷ bare loop", ratio(rate("embed engine"), rate("embed bare")), tolvar::bench::Aim::at_least, 0.95);
    std::printf("embeddings/s: engine client alone %.1f (engine / client %.3f, client / bare loop %.3f)\n",
                rate("embed client"), ratio(rate("embed engine"), rate("embed client")),
                ratio(rate("embed client"), rate("embed bare")));
    for (const char* name : {"embed engine", "embed bare", "embed client"}) {
        const auto n = static_cast<double>(samples[name].size());
        std::printf("%s: ms per embedding median %.2f, p90 %.2f, p99 %.2f; our processor time %.3f ms\n", name,
                    1000 * quantile(name, 0.5), 1000 * quantile(name, 0.9), 1000 * quantile(name, 0.99),
                    n > 0 ? 1000 * cpu_seconds[name] / n : 0.0);
    }
    std::printf("median ratio bare / engine %.3f\n", ratio(quantile("embed bare", 0.5), quantile("embed engine", 0.5)));
    std::printf("1 GiB hashes/s: hash_file %.3f, sha256sum %.3f\n", rate("hash_file"), rate("sha256sum"));
    std::fflush(stdout);
    tolvar::bench::goal("1 GiB hashes/s, hash_file ÷ sha256sum", ratio(rate("hash_file"), rate("sha256sum")), tolvar::bench::Aim::at_least, 0.95);
    engine().reset();
    std::error_code ec;
    fs::remove_all(scratch(), ec);
    return 0;
}
