// Memory retrieval by words: `retrieve` (word search, admission, reader
// guard and one audit row per hit) over 100,000 memories whose index was
// built by its triggers as the rows went in, on an encrypted store and on a
// plain copy loaded the same way. Each question holds two to four content
// words that together occur in at most 1,000 memories (3,000 words, six to a
// memory: about 200 memories a word). Reported: both p95s and their ratio,
// beside the search alone (no goal in ms: every hit is an audit row).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <random>

#include "goal.h"
#include "chat/memory_bridge.h"
#include "memory/retrieval.h"
#include "memory/vectors.h"
#include "schema/open.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvar;
using Clock = std::chrono::steady_clock;

constexpr std::string_view key_hex = "3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b";
constexpr int memories = 100'000;
constexpr int vocabulary = 3'000;
constexpr int words_per_memory = 6;

// A letters-only word per index, so the tokenizer keeps it whole.
std::string word(int n) {
    static constexpr const char* syllables[] = {"ka", "lo", "mi", "ne", "su", "ta", "ri", "vo", "pe", "du",
                                                "ga", "zo", "fi", "ho", "ju", "be", "xa", "qu", "wy", "ce"};
    std::string out;
    for (int i = 0; i < 3; ++i) {
        out += syllables[n % 20];
        n /= 20;
    }
    return out;
}

db::Connection open_store(const fs::path& path, bool encrypted) {
    fs::remove(path);
    auto conn = schema::open_with_key(path, encrypted ? std::optional<std::string_view>(key_hex) : std::nullopt);
    if (!conn) std::abort();
    return std::move(*conn);
}

void bulk_load(db::Connection& conn) {
    std::mt19937 rng(11);
    if (!conn.exec("BEGIN")) std::abort();
    auto memory = conn.prepare("INSERT INTO memory (id, kind, status, current_version_id, created_at) VALUES (?1, "
                               "'assertion', 'active', NULL, '2026-01-01T00:00:00.000Z')");
    auto version = conn.prepare("INSERT INTO memory_version (id, memory_id, content, origin_kind, effective_from, "
                                "created_at) VALUES (?1, ?2, ?3, 'user_entry', '2026-01-01T00:00:00.000Z', "
                                "'2026-01-01T00:00:00.000Z')");
    auto point = conn.prepare("UPDATE memory SET current_version_id = ?1 WHERE id = ?2");
    if (!memory || !version || !point) std::abort();
    for (int i = 0; i < memories; ++i) {
        std::string m = "m" + std::to_string(i), v = "v" + std::to_string(i), content = "I";
        for (int w = 0; w < words_per_memory; ++w) content += " " + word(int(rng() % vocabulary));
        for (auto* s : {&*memory, &*version, &*point}) s->reset();
        (void)memory->bind_all(m);
        (void)version->bind_all(v, m, content);
        (void)point->bind_all(v, m);
        if (!memory->step() || !version->step() || !point->step()) std::abort();
    }
    memory = {};
    version = {};
    point = {};
    if (!conn.exec("COMMIT")) std::abort();
}

// search_only: the word search alone, without admission, guard or audit.
double p95_ms(db::Connection& conn, int queries, std::size_t& most_hits, bool search_only = false) {
    std::mt19937 rng(5);
    std::vector<double> times;
    for (int i = 0; i < queries; ++i) {
        int n = 2 + int(rng() % 3);
        std::string question = "what about";
        for (int w = 0; w < n; ++w) question += " " + word(int(rng() % vocabulary));
        auto start = Clock::now();
        auto hits = search_only ? memory::retrieve_unguarded(conn, question) : memory::retrieve(conn, question);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!hits) std::abort();
        most_hits = std::max(most_hits, hits->size());
    }
    std::sort(times.begin(), times.end());
    return times[std::size_t(std::ceil(0.95 * double(times.size()))) - 1];
}

void BM_RetrieveP95(benchmark::State& state) {
    auto dir = fs::temp_directory_path() / ("tolvar-bench-memory-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto encrypted = open_store(dir / "encrypted.sqlite3", true);
    auto plain = open_store(dir / "plain.sqlite3", false);
    bulk_load(encrypted);
    bulk_load(plain);
    for (auto _ : state) {
        std::size_t most = 0;
        // Both stores see the same questions; a warm-up pass first for each.
        p95_ms(encrypted, 20, most);
        p95_ms(plain, 20, most);
        double e = p95_ms(encrypted, 200, most);
        double p = p95_ms(plain, 200, most);
        state.counters["encrypted_p95_ms"] = e;
        state.counters["plain_p95_ms"] = p;
        state.counters["ratio"] = e / p;
        state.counters["most_hits"] = double(most);
        const double search_only = p95_ms(encrypted, 200, most, true);
        state.counters["encrypted_search_only_p95_ms"] = search_only;
        state.counters["plain_search_only_p95_ms"] = p95_ms(plain, 200, most, true);
        fmt::print("retrieve without a limit, encrypted p95 {:.2f} ms (at most {} hits, an audit row each) beside its "
                   "search alone {:.2f} ms\n", e, most, search_only);
    }
    encrypted.close();
    plain.close();
    fs::remove_all(dir);
}
BENCHMARK(BM_RetrieveP95)->Unit(benchmark::kMillisecond)->Iterations(1);

// Resident memory of the process, MiB.
double resident_mib() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The memory block as a turn pays for it: `memory_bridge::memory_block` with
// the chat's budget, profile mode and meaning query (the hybrid retrieval at
// the limit the chat uses with an audit row per admitted hit, the profile,
// the count of withheld matches and the re-rank), over N memories of 6 to
// 20 words with a 256-component vector each on an encrypted store; one in a
// hundred is withheld from answers. Vectors lie near one of 64 centres,
// queries near a centre too, and each question asks two to six words.
// Reported: the block's p95 (goal ≤ 10 ms at 100k, ≤ 25 ms at 1M) beside
// `vectors::nearest` alone, the word search at that limit alone, the count of
// withheld matches alone, the first search (which loads the matrix) and
// the resident memory it added.
void BM_MemoryBlockP95(benchmark::State& state) {
    const int n = int(state.range(0));
    auto dir = fs::temp_directory_path() / ("tolvar-bench-meaning-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto conn = open_store(dir / "encrypted.sqlite3", true);
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0, 1);
    std::vector<std::vector<float>> centres(64, std::vector<float>(256));
    for (auto& c : centres)
        for (auto& x : c) x = normal(rng);
    auto near = [&] {
        const auto& c = centres[rng() % centres.size()];
        const float sigma = 0.3f + float(rng() % 100) / 100.0f;
        std::vector<float> v(256);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = c[i] + sigma * normal(rng);
        return v;
    };
    if (!conn.exec("PRAGMA foreign_keys = OFF") || !conn.exec("BEGIN")) std::abort();
    {
        auto memory = conn.prepare("INSERT INTO memory (id, kind, status, current_version_id, created_at, use_in_answers) "
                                   "VALUES (?1, 'assertion', 'active', ?2, '2026-01-01T00:00:00.000Z', ?3)");
        auto version = conn.prepare("INSERT INTO memory_version (id, memory_id, content, origin_kind, effective_from, "
                                    "created_at) VALUES (?1, ?2, ?3, 'user_entry', '2026-01-01T00:00:00.000Z', "
                                    "'2026-01-01T00:00:00.000Z')");
        auto vector = conn.prepare("INSERT INTO memory_vector (version_id, memory_id, model_id, vector, embedded_at) "
                                   "VALUES (?1, ?2, 'embed', ?3, '2026-01-01T00:00:00.000Z')");
        if (!memory || !version || !vector) std::abort();
        for (int i = 0; i < n; ++i) {
            std::string m = "m" + std::to_string(i), v = "v" + std::to_string(i), content = "I";
            const int words = 6 + int(rng() % 15);
            for (int w = 0; w < words; ++w) content += " " + word(int(rng() % vocabulary));
            auto blob = memory::vectors::encode(memory::vectors::normalised(near()));
            for (auto* s : {&*memory, &*version, &*vector}) s->reset();
            (void)memory->bind_all(m, v, std::int64_t(i % 100 == 7 ? 0 : 1));
            (void)version->bind_all(v, m, content);
            (void)vector->bind_all(v, m, blob);
            if (!memory->step() || !version->step() || !vector->step()) std::abort();
        }
    }
    if (!conn.exec("COMMIT") || !conn.exec("PRAGMA foreign_keys = ON")) std::abort();
    // The chat's own budget and mode for a turn (the worker's).
    const chat::memory_bridge::MemoryBudget budget{300, 600, 8};
    // A question as people ask it: stop words the memories hold too ("I").
    auto question = [&] {
        std::string q = "what do I know about";
        const int words = 2 + int(rng() % 5);
        for (int w = 0; w < words; ++w) q += " " + word(int(rng() % vocabulary));
        return q;
    };
    for (auto _ : state) {
        const double before = resident_mib();
        auto start = Clock::now();
        if (!memory::vectors::nearest(conn, "embed", near(), 8)) std::abort();
        state.counters["first_search_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        state.counters["added_resident_mib"] = resident_mib() - before;
        std::vector<double> times, block, withheld_times, word_times;
        std::size_t matched = 0, withheld = 0;
        for (int i = 0; i < 220; ++i) {
            auto q = near();
            auto t0 = Clock::now();
            auto hits = memory::vectors::nearest(conn, "embed", q, 8);
            const double nearest_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (!hits) std::abort();
            const std::string asked = question();
            auto t1 = Clock::now();
            auto ctx = chat::memory_bridge::memory_block(conn, asked, budget, chat::memory_bridge::ProfileMode::on,
                                                         memory::MeaningQuery{"embed", q}, "chat message bench");
            const double block_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
            if (!ctx) std::abort();
            auto t2 = Clock::now();
            if (!chat::memory_bridge::withheld_matches(conn, asked)) std::abort();
            const double withheld_ms = std::chrono::duration<double, std::milli>(Clock::now() - t2).count();
            auto t3 = Clock::now();
            if (!memory::retrieve_unguarded(conn, asked, 64)) std::abort();
            const double words_ms = std::chrono::duration<double, std::milli>(Clock::now() - t3).count();
            if (i < 20) continue;  // warm-up
            withheld_times.push_back(withheld_ms);
            word_times.push_back(words_ms);
            times.push_back(nearest_ms);
            block.push_back(block_ms);
            matched += ctx->matched_count;
            withheld += ctx->withheld_count;
        }
        std::sort(times.begin(), times.end());
        std::sort(block.begin(), block.end());
        std::sort(withheld_times.begin(), withheld_times.end());
        std::sort(word_times.begin(), word_times.end());
        state.counters["withheld_alone_p95_ms"] = withheld_times[189];
        state.counters["word_search_alone_p95_ms"] = word_times[189];
        state.counters["nearest_p95_ms"] = times[189];
        state.counters["block_p95_ms"] = block[189];
        state.counters["block_median_ms"] = block[99];
        fmt::print("memory block at {} memories: {:.1f} matched lines and {:.1f} withheld matches a turn on average; "
                   "nearest alone p95 {:.2f} ms, the word search at 64 alone {:.2f} ms, the withheld count alone "
                   "{:.2f} ms\n",
                   n, double(matched) / 200, double(withheld) / 200, times[189], word_times[189], withheld_times[189]);
        tolvar::bench::goal(fmt::format("the memory block of a turn (limit 64, audited, profile, withheld, re-rank) at "
                                        "{} memories, p95",
                                        n),
                            block[189], tolvar::bench::Aim::at_most, n <= 100'000 ? 10 : 25, "ms");
    }
    conn.close();
    fs::remove_all(dir);
}
BENCHMARK(BM_MemoryBlockP95)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
