// GGUF header read of a generated model file (300 tensors, a 5 MB
// vocabulary) against plain 8 KiB read()s of the same metadata bytes, timed
// in one run; the counter "ratio" is reader time / plain read time (goal <= 2).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "goal.h"
#include "models/gguf.h"
#include "support/gguf_writer.h"

namespace fs = std::filesystem;
namespace b = tolvar::testing::gguf_bytes;

namespace {

// The last run's ratio: Google Benchmark runs the body until its time is up,
// so the verdict is printed once, after them all.
double last_ratio = 0;

struct Generated {
    fs::path path;
    std::size_t metadata_bytes = 0;
};

Generated generate() {
    tolvar::testing::GgufWriter w = tolvar::testing::model_gguf("llama", "Bench Model", "{% if tools %}{% endif %}", 0);
    std::vector<std::string> tokens;
    std::size_t vocab_bytes = 0;
    for (int i = 0; vocab_bytes < 5'000'000; ++i) {
        tokens.push_back("t" + std::to_string(i));
        vocab_bytes += 8 + tokens.back().size();
    }
    w.text_array("tokenizer.ggml.tokens", tokens);
    constexpr int tensor_count = 300;
    w.tensor_count(tensor_count);
    const std::size_t metadata_bytes = w.bytes().size();
    // Rows of a real model's width, one row each, so that every tensor's data
    // lies inside the file as the reader demands: 4096 Q4_K elements are 16
    // blocks of 144 bytes, a multiple of the 32-byte alignment.
    constexpr std::uint64_t tensor_bytes = 4096 / 256 * 144;
    std::string tensors;
    for (int i = 0; i < tensor_count; ++i) {
        tensors += b::str("blk." + std::to_string(i) + ".weight") + b::u32(2) + b::u64(4096) + b::u64(1) + b::u32(12) +
                   b::u64(static_cast<std::uint64_t>(i) * tensor_bytes);
    }
    // Room for the alignment padding after the table and every tensor's data.
    w.tail(tensors + std::string(32 + tensor_count * tensor_bytes, '\0'));
    Generated g{fs::temp_directory_path() / ("tolvar-bench-" + std::to_string(::getpid()) + ".gguf"), metadata_bytes};
    w.write(g.path);
    return g;
}

double plain_reads(const fs::path& path, std::size_t bytes) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY);
    char buffer[8192];
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
        benchmark::DoNotOptimize(buffer[0]);
    }
    ::close(fd);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double header_read(const fs::path& path) {
    const auto start = std::chrono::steady_clock::now();
    auto metadata = tolvar::models::read_gguf_metadata(path);
    benchmark::DoNotOptimize(metadata);
    if (!metadata) std::abort();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_GgufHeaderVsPlainReads(benchmark::State& state) {
    const Generated g = generate();
    header_read(g.path);  // warm the page cache for both
    double reader = 0, plain = 0;
    for (auto _ : state) {
        reader += header_read(g.path);
        plain += plain_reads(g.path, g.metadata_bytes);
    }
    fs::remove(g.path);
    const double n = static_cast<double>(state.iterations());
    state.counters["reader_ms"] = reader / n * 1000;
    state.counters["plain_ms"] = plain / n * 1000;
    state.counters["ratio"] = reader / plain;
    last_ratio = reader / plain;
    state.counters["metadata_MB"] = static_cast<double>(g.metadata_bytes) / 1e6;
}

}  // namespace

BENCHMARK(BM_GgufHeaderVsPlainReads)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tolvar::bench::goal("GGUF header read ÷ plain reads of its bytes", last_ratio, tolvar::bench::Aim::at_most, 2);
    return 0;
}
