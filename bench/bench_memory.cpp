// Memory retrieval by words: `retrieve` (word search, admission, reader
// guard and one audit row per hit) over 100,000 memories whose index was
// built by its triggers as the rows went in, on an encrypted store and on a
// plain copy loaded the same way. Each question holds two to four content
// words that together occur in at most 1,000 memories (3,000 words, six to a
// memory: about 200 memories a word). Reported: both p95s and their ratio
// (goal: encrypted p95 ≤ 10 ms).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>

#include "memory/retrieval.h"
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
        state.counters["encrypted_search_only_p95_ms"] = p95_ms(encrypted, 200, most, true);
        state.counters["plain_search_only_p95_ms"] = p95_ms(plain, 200, most, true);
    }
    encrypted.close();
    plain.close();
    fs::remove_all(dir);
}
BENCHMARK(BM_RetrieveP95)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
