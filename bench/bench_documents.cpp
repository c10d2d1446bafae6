// Document search: `retrieve_document_hybrid` (limit 16, with a meaning
// query) over 100,000 passages in 1,000 documents, each passage with a
// 256-value vector, on an encrypted store. Passage words come from a
// 5,000-word vocabulary drawn with a Zipf-like skew, so questions of two to
// four words cross frequency bands (common, middle, rare). Baseline on the
// same data in the same run: the FTS5 match of the same expression and the
// fetch of its passages alone. Reported: both p95s and their ratio (goal:
// ratio ≤ 1.5) and the store's size beside the page cache it had
// (the connection's own cache_size; pages past it are decrypted again).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>

#include "goal.h"
#include "memory/document_search.h"
#include "memory/vectors.h"
#include "schema/open.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvar;
using Clock = std::chrono::steady_clock;

constexpr std::string_view key_hex = "3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b";
constexpr int passages = 100'000;
constexpr int documents = 1'000;
constexpr int vocabulary = 5'000;
constexpr int words_per_passage = 40;
constexpr std::string_view model = "nomic-embed-text-v1.5";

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

// Word index with a skew: low indices are common.
int skewed(std::mt19937& rng) {
    std::uniform_real_distribution<double> u(0, 1);
    return std::min(vocabulary - 1, int(std::pow(u(rng), 2.5) * vocabulary));
}

std::vector<float> random_vector(std::mt19937& rng) {
    std::normal_distribution<float> normal(0, 1);
    std::vector<float> v(256);
    for (auto& x : v) x = normal(rng);
    return v;
}

void load(db::Connection& conn) {
    std::mt19937 rng(7);
    if (!conn.exec("PRAGMA foreign_keys = OFF") || !conn.exec("BEGIN")) std::abort();
    {
        auto doc = conn.prepare("INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, "
                                "state, ingested_at) VALUES (?1, ?1, ?2, 'personal', 'personal', 'ingested', "
                                "'2026-01-01T00:00:00.000Z')");
        auto passage = conn.prepare("INSERT INTO document_passage (id, source_document_id, ordinal, text, created_at, "
                                    "char_start, char_end) VALUES (?1, ?2, ?3, ?4, '2026-01-01T00:00:00.000Z', ?5, ?6) "
                                    "RETURNING n");
        if (!doc || !passage) std::abort();
        for (int d = 0; d < documents; ++d) {
            doc->reset();
            (void)doc->bind_all("d" + std::to_string(d), "notes-" + std::to_string(d) + ".md");
            if (!doc->step()) std::abort();
        }
        std::int64_t offset = 0;
        for (int p = 0; p < passages; ++p) {
            std::string text;
            for (int w = 0; w < words_per_passage; ++w) text += (w ? " " : "") + word(skewed(rng));
            passage->reset();
            (void)passage->bind_all("p" + std::to_string(p), "d" + std::to_string(p % documents), p / documents, text,
                                    offset, offset + std::int64_t(text.size()));
            auto stepped = passage->step();
            if (!stepped || !*stepped) std::abort();
            const std::int64_t n = passage->int64(0);
            passage->reset();
            offset += std::int64_t(text.size());
            if (!memory::document_search::store_passage_vector(conn, n, model, random_vector(rng))) std::abort();
        }
    }
    if (!conn.exec("COMMIT") || !conn.exec("PRAGMA foreign_keys = ON")) std::abort();
}

std::string question(std::mt19937& rng) {
    int n = 2 + int(rng() % 3);
    std::string q = "where is";
    // One word from each band in turn: common, middle, rare.
    for (int w = 0; w < n; ++w) {
        int band = w % 3;
        int lo = band == 0 ? 0 : band == 1 ? 200 : 2000;
        int hi = band == 0 ? 200 : band == 1 ? 2000 : vocabulary;
        q += " " + word(lo + int(rng() % unsigned(hi - lo)));
    }
    return q;
}

double p95(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[std::size_t(std::ceil(0.95 * double(times.size()))) - 1];
}

void BM_DocumentSearchP95(benchmark::State& state) {
    auto dir = fs::temp_directory_path() / ("tolvar-bench-documents-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto opened = schema::open_with_key(dir / "encrypted.sqlite3", key_hex);
    if (!opened) std::abort();
    auto conn = std::move(*opened);
    load(conn);
    namespace ds = memory::document_search;
    for (auto _ : state) {
        std::mt19937 rng(5);
        std::vector<double> hybrid, baseline;
        std::size_t most = 0;
        for (int i = 0; i < 220; ++i) {
            const auto q = question(rng);
            const memory::MeaningQuery meaning{std::string(model), random_vector(rng)};
            auto t0 = Clock::now();
            auto hits = ds::retrieve_document_hybrid(conn, q, 16, meaning);
            const double h = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (!hits) std::abort();
            most = std::max(most, hits->size());

            // The baseline: the same match expression and one fetch of its first page.
            auto terms = ds::query_terms(conn, q, false);
            if (!terms) std::abort();
            const auto expression = ds::match_expression(*terms);
            auto t1 = Clock::now();
            std::vector<std::int64_t> rows;
            if (!conn.for_each("SELECT rowid FROM document_search WHERE document_search MATCH ?1 ORDER BY "
                               "bm25(document_search) LIMIT 64",
                               [&](const db::Statement& s) { rows.push_back(s.int64(0)); }, expression))
                std::abort();
            std::string marks;
            for (std::size_t r = 0; r < rows.size(); ++r) marks += r ? ", ?" : "?";
            if (!rows.empty()) {
                auto fetch = conn.prepare("SELECT p.id, p.text FROM document_passage p JOIN source_document sd ON "
                                          "sd.id = p.source_document_id WHERE p.n IN (" + marks +
                                          ") AND sd.state = 'ingested'");
                if (!fetch) std::abort();
                for (std::size_t r = 0; r < rows.size(); ++r) (void)fetch->bind(int(r + 1), rows[r]);
                while (fetch->step().value_or(false)) {}
            }
            const double b = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
            // The first twenty warm the cache and are not counted.
            if (i >= 20) {
                hybrid.push_back(h);
                baseline.push_back(b);
            }
        }
        state.counters["hybrid_p95_ms"] = p95(hybrid);
        state.counters["fts_fetch_p95_ms"] = p95(baseline);
        state.counters["ratio"] = p95(hybrid) / p95(baseline);
        fmt::print("document search p95: hybrid {:.2f} ms, its FTS match and fetch {:.2f} ms\n", p95(hybrid), p95(baseline));
        tolvar::bench::goal("document search, hybrid ÷ FTS match and fetch, p95", p95(hybrid) / p95(baseline),
                            tolvar::bench::Aim::at_most, 1.5);
        state.counters["most_hits"] = double(most);
        state.counters["store_mib"] = double(fs::file_size(dir / "encrypted.sqlite3")) / (1024.0 * 1024.0);
        // A negative cache_size is KiB; the store opens with its own.
        auto cache = conn.query_value<std::int64_t>("PRAGMA cache_size");
        auto page = conn.query_value<std::int64_t>("PRAGMA page_size");
        if (!cache || !*cache || !page || !*page) std::abort();
        state.counters["page_cache_mib"] =
            **cache < 0 ? double(-**cache) / 1024.0 : double(**cache * **page) / (1024.0 * 1024.0);
    }
    conn.close();
    fs::remove_all(dir);
}
BENCHMARK(BM_DocumentSearchP95)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
