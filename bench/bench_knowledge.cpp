// Knowledge folders and the built-in "fast" model.
//
// Built-in model: `fast_embed` of 3–12-word texts on a model of the full
// 29,528 × 256 size, one thread. The model is the build's own when it
// carries one (TOLVAR_STATIC_MODEL_DIR), else a seeded one the project's
// writer makes. Texts are made-up words of the vocabulary, some with a
// continuation piece glued on and some capitalised, so tokenising does its
// whole work. Baseline on the same texts in the same run: summing and
// scaling the same rows for ids tokenised beforehand. Reported: both rates
// (texts/s) and their ratio (goal: ≥ 100,000 texts/s).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "knowledge/static_model.h"
#include "knowledge/static_resources.h"
#include "memory/vectors.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvar;
using Clock = std::chrono::steady_clock;

constexpr std::size_t full_vocabulary = 29'528;
constexpr int texts = 2'000;
constexpr int rounds = 7;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- The built-in model: fast_embed -----------------------------------------

struct FullModel {
    std::string tokenizer, tensor, config;  // the writer's files, when used
    std::optional<knowledge::StaticModel> built;
    const knowledge::StaticModel* model = nullptr;
    std::string_view definition;
    double build_ms = 0;  // building the writer's model from its bytes
};

bool load(FullModel& m, const fs::path& scratch) {
    if (auto resources = knowledge::static_resources()) {
        const auto start = Clock::now();
        m.model = knowledge::fast_model();
        m.build_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        m.definition = resources->tokenizer;
        return m.model != nullptr;
    }
    const std::string command = fmt::format("'{}' --out '{}' --vocab {} --seed 11 >/dev/null", TOLVAR_STATIC_MODEL_TOOL,
                                            scratch.string(), full_vocabulary);
    if (std::system(command.c_str()) != 0) return false;
    m.tokenizer = slurp(scratch / "tokenizer.json");
    m.tensor = slurp(scratch / "model.safetensors");
    m.config = slurp(scratch / "config.json");
    const auto start = Clock::now();
    m.built = knowledge::build_fast_model(
        m.tokenizer, {reinterpret_cast<const std::uint8_t*>(m.tensor.data()), m.tensor.size()}, m.config);
    m.model = m.built ? &*m.built : nullptr;
    m.build_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    m.definition = m.tokenizer;
    return m.model != nullptr;
}

std::vector<std::string> bench_texts(std::string_view definition) {
    auto vocab = nlohmann::json::parse(definition)["model"]["vocab"];
    std::vector<std::string> words, pieces;
    for (const auto& [piece, id] : vocab.items()) {
        if (piece.starts_with("##") && piece.size() > 3) pieces.push_back(piece.substr(2));
        else if (piece.size() >= 4 && std::islower(static_cast<unsigned char>(piece[0]))) words.push_back(piece);
    }
    std::mt19937 rng(5);
    std::vector<std::string> out;
    for (int t = 0; t < texts; ++t) {
        const int count = std::uniform_int_distribution<int>(3, 12)(rng);
        std::string text;
        for (int w = 0; w < count; ++w) {
            std::string word = words[rng() % words.size()];
            if (rng() % 10 < 3) word += pieces[rng() % pieces.size()];
            if (rng() % 10 == 0) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
            if (w) text += ' ';
            text += word;
        }
        if (rng() % 4 == 0) text += '.';
        out.push_back(std::move(text));
    }
    return out;
}

void BM_FastEmbed(benchmark::State& state) {
    const fs::path scratch = fs::temp_directory_path() / fmt::format("tolvar-bench-static-{}", ::getpid());
    FullModel m;
    if (!load(m, scratch)) {
        fs::remove_all(scratch);
        state.SkipWithError("no model of the full size");
        return;
    }
    const auto corpus = bench_texts(m.definition);
    std::vector<std::vector<std::uint32_t>> ids(corpus.size());
    double tokens = 0;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        m.model->tokenizer().encode(corpus[i], knowledge::kFastMaxTokens, ids[i]);
        tokens += double(ids[i].size());
    }
    std::size_t sink = 0;
    double embed_best = 1e300, pool_best = 1e300;
    for (auto _ : state) {
        // Alternating rounds, best of each, so neither side gets the warmer machine.
        for (int r = 0; r < rounds; ++r) {
            auto start = Clock::now();
            for (const auto& text : corpus) sink += memory::vectors::encode(m.model->embed(text))[0];
            embed_best = std::min(embed_best, std::chrono::duration<double>(Clock::now() - start).count());
            start = Clock::now();
            for (const auto& one : ids) sink += memory::vectors::encode(m.model->pool(one))[0];
            pool_best = std::min(pool_best, std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    benchmark::DoNotOptimize(sink);
    state.counters["fast_embed_texts_per_s"] = double(corpus.size()) / embed_best;
    state.counters["rows_only_texts_per_s"] = double(corpus.size()) / pool_best;
    state.counters["ratio"] = embed_best / pool_best;
    state.counters["tokens_per_text"] = tokens / double(corpus.size());
    state.counters["embedded_model"] = m.built ? 0 : 1;
    state.counters["model_build_ms"] = m.build_ms;
    fs::remove_all(scratch);
}
BENCHMARK(BM_FastEmbed)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- Knowledge folders: add_folder ------------------------------------------
// (the folder indexing half goes here)

}  // namespace

BENCHMARK_MAIN();
