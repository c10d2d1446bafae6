// Knowledge folders and the built-in "fast" model: the model's embedding
// rate (first half) and adding a folder into an encrypted store (second).
//
// Built-in model: `fast_embed` of 3–12-word texts on a model of the full
// 29,528 × 256 size, one thread. The model is the build's own when it
// carries one (TOLVAR_STATIC_MODEL_DIR), else a seeded one the project's
// writer makes. Texts are made-up words of the vocabulary, some with a
// continuation piece glued on and some capitalised, so tokenising does its
// whole work. Baseline on the same texts in the same run: summing and
// scaling the same rows for ids tokenised beforehand. Reported: both rates
// (texts/s of the thread's CPU time) and their ratio (goal: ≥ 100,000
// texts/s). Run it on one core: taskset -c N build/bench/bench_knowledge.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "goal.h"
#include "at_rest/at_rest.h"
#include "db/chat_db.h"
#include "knowledge/folders.h"
#include "knowledge/static_model.h"
#include "knowledge/static_resources.h"
#include "memory/ingest.h"
#include "memory/records.h"
#include "memory/vectors.h"
#include "schema/open.h"
#include "thread_clock.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvar;
using Clock = std::chrono::steady_clock;
using tolvar::bench::thread_seconds;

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
        // The thread's CPU time: on a shared machine, time spent preempted is
        // no cost of either side.
        for (int r = 0; r < rounds; ++r) {
            double start = thread_seconds();
            for (const auto& text : corpus) sink += memory::vectors::encode(m.model->embed(text))[0];
            embed_best = std::min(embed_best, thread_seconds() - start);
            start = thread_seconds();
            for (const auto& one : ids) sink += memory::vectors::encode(m.model->pool(one))[0];
            pool_best = std::min(pool_best, thread_seconds() - start);
        }
    }
    benchmark::DoNotOptimize(sink);
    state.counters["fast_embed_texts_per_s"] = double(corpus.size()) / embed_best;
    state.counters["rows_only_texts_per_s"] = double(corpus.size()) / pool_best;
    state.counters["ratio"] = embed_best / pool_best;
    state.counters["tokens_per_text"] = tokens / double(corpus.size());
    state.counters["embedded_model"] = m.built ? 0 : 1;
    state.counters["model_build_ms"] = m.build_ms;
    tolvar::bench::goal("fast_embed, one thread", double(corpus.size()) / embed_best, tolvar::bench::Aim::at_least,
                        100'000, "texts/s");
    fs::remove_all(scratch);
}
BENCHMARK(BM_FastEmbed)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- Knowledge folders: add_folder ------------------------------------------
//
// `add_folder` of 500 Markdown files of 4 KB (five paragraphs each) into an
// encrypted store, one thread, a fresh store each round. Baseline on the same
// files in the same run: the same read, hash, extraction, split and
// `fast_embed` of every passage with no store at all. Reported: both rates
// (files/s), their ratio (add_folder time over baseline time) and whether
// the built-in model was present (its embedding is in both or in neither).
// Goal: ≥ 200 files/s.

constexpr int folder_files = 500;
constexpr int folder_rounds = 3;

std::string folder_file_text(std::mt19937& rng) {
    static const char* const syllables[] = {"ka", "lo", "mi", "ne", "ra", "tu", "se", "po", "vi", "da"};
    std::string text = "# Notes\n\n";
    while (text.size() < 4096) {
        std::string paragraph;
        while (paragraph.size() < 780 && text.size() + paragraph.size() < 4096) {
            const int parts = 1 + static_cast<int>(rng() % 3);
            for (int p = 0; p < parts; ++p) paragraph += syllables[rng() % 10];
            paragraph += ' ';
        }
        text += paragraph + "\n\n";
    }
    text.resize(4096);
    return text;
}

void BM_AddFolder(benchmark::State& state) {
    const fs::path scratch = fs::temp_directory_path() / fmt::format("tolvar-bench-folder-{}", ::getpid());
    const fs::path folder = scratch / "notes";
    fs::create_directories(folder);
    std::mt19937 rng(9);
    for (int i = 0; i < folder_files; ++i) {
        std::ofstream out(folder / fmt::format("note-{:03}.md", i), std::ios::binary);
        out << folder_file_text(rng);
    }
    const std::string key(64, 'b');
    at_rest::remember_key(key);
    double add_best = 1e300, plain_best = 1e300;
    std::size_t passages = 0, sink = 0;
    int round = 0;
    for (auto _ : state) {
        for (int r = 0; r < folder_rounds; ++r) {
            const fs::path store = scratch / fmt::format("store-{}.sqlite3", round++);
            auto conn = schema::open_with_key(store, key);
            if (!conn) {
                state.SkipWithError("the encrypted store did not open");
                break;
            }
            db::ChatDb db(std::move(*conn));
            auto start = Clock::now();
            auto added = knowledge::add_folder(db, folder.string(), false, nullptr);
            add_best = std::min(add_best, std::chrono::duration<double>(Clock::now() - start).count());
            if (!added || added->folder.file_count != folder_files) {
                state.SkipWithError("add_folder did not index every file");
                break;
            }
            passages = static_cast<std::size_t>(
                db.with_conn([](db::Connection& c) -> Result<std::int64_t> {
                      return TRY(c.query_value<std::int64_t>("SELECT count(*) FROM knowledge_passage")).value_or(0);
                  })
                    .value_or(0));

            start = Clock::now();
            for (const auto& path : knowledge::walk_folder(folder).candidates) {
                auto file = read_regular_file(path, knowledge::format_limit(memory::IngestFormat::markdown));
                if (!file) continue;
                sink += memory::sha256_hex({reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size()})[0];
                auto text = memory::read_document_text(memory::IngestFormat::markdown, file->bytes,
                                                       memory::no_transcriber(), {}, {});
                if (!text) continue;
                for (const auto& passage : knowledge::split_paragraphs(text->text))
                    if (auto vector = knowledge::fast_embed(passage)) sink += (*vector)[0];
                    else sink += passage.size();
            }
            plain_best = std::min(plain_best, std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    benchmark::DoNotOptimize(sink);
    at_rest::remember_key(std::nullopt);
    state.counters["add_folder_files_per_s"] = folder_files / add_best;
    state.counters["no_store_files_per_s"] = folder_files / plain_best;
    state.counters["ratio"] = add_best / plain_best;
    tolvar::bench::goal("add_folder into an encrypted store", folder_files / add_best, tolvar::bench::Aim::at_least, 200,
                        "files/s");
    state.counters["passages_per_file"] = double(passages) / folder_files;
    state.counters["fast_present"] = knowledge::fast_ready() ? 1 : 0;
    fs::remove_all(scratch);
}
BENCHMARK(BM_AddFolder)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
