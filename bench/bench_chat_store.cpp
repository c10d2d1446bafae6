// The chat store's hot paths, each against its baseline in the same run:
// - a streamed reply of 2,000 tokens, one every 25 ms of injected time,
//   through the batcher into its row: store work only, encrypted versus
//   plain, 21 replies each, the side that goes first alternating, the
//   ratio of the median replies (goal ≤ 1.3);
// - search_tagged on an encrypted store bulk-loaded with 10,000 threads and
//   200,000 messages, words drawn rare to common, the last word a prefix:
//   p95 per frequency band (goal ≤ 10 ms), beside the same bands on a plain
//   store, the bands again with a piece of a streamed reply written before
//   every search, and a two-letter beginning typed alone;
// - one long message searched for a word it holds thousands of times.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "goal.h"
#include "paired.h"
#include "chat/message_store.h"
#include "chat/stream_batcher.h"
#include "chat/thread_store.h"
#include "db/sql_ids.h"
#include "schema/open.h"

namespace fs = std::filesystem;
using namespace tolvar;
using Clock = std::chrono::steady_clock;

namespace {

const std::string key_hex = "6a09e667f3bcc908bb67ae8584caa73b3c6ef372fe94f82ba54ff53a5f1d36f1";

fs::path bench_dir(std::string_view what) {
    auto dir = fs::temp_directory_path() / ("tolvar-bench-chat-" + std::string(what) + "-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

db::Connection open_store(const fs::path& path, bool encrypted) {
    fs::remove(path);
    auto conn = schema::open_with_key(path, encrypted ? std::optional<std::string_view>(key_hex) : std::nullopt);
    if (!conn) std::abort();
    return std::move(*conn);
}

// One reply: question, empty answer, 2,000 pushed tokens, finish.
double stream_reply(db::Connection& conn) {
    auto start = Clock::now();
    chat::ThreadStore threads(conn);
    chat::MessageStore messages(conn);
    auto thread = threads.create({"bench", std::nullopt, std::nullopt}, false);
    chat::NewMessage q;
    q.content = "Tell me a long story";
    (void)messages.append(thread->id, std::nullopt, q);
    auto reply = messages.append_to_active(thread->id, chat::NewMessage::empty());
    auto zero = Clock::time_point{};
    chat::StreamBatcher batcher(reply->id, zero);
    for (int i = 0; i < 2000; ++i)
        (void)batcher.push_content(conn, i % 7 == 0 ? " story" : " word", zero + std::chrono::milliseconds(25 * (i + 1)));
    (void)std::move(batcher).finish(conn, {"stop", 20, 2000, 40.0, 100, std::nullopt}, zero + std::chrono::seconds(51));
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_StreamedReplyEncryptedVersusPlain(benchmark::State& state) {
    auto dir = bench_dir("stream");
    auto plain_conn = open_store(dir / "plain.sqlite3", false);
    auto encrypted_conn = open_store(dir / "encrypted.sqlite3", true);
    bench::PairedRatio pairs;
    for (auto _ : state)
        pairs.run([&] { return stream_reply(plain_conn); }, [&] { return stream_reply(encrypted_conn); });
    plain_conn.close();
    encrypted_conn.close();
    fs::remove_all(dir);
    // The store's checkpoints fall in some replies and not others, and their
    // syncs (tens of milliseconds on a shared disk, as long as other users'
    // writes make them) outweigh a reply's own writes: each side's median
    // reply is compared.
    const double plain = bench::median(pairs.baseline), encrypted = bench::median(pairs.subject);
    state.counters["plain_ms"] = plain;
    state.counters["encrypted_ms"] = encrypted;
    state.counters["ratio"] = encrypted / plain;
    tolvar::bench::goal("streamed reply, encrypted ÷ plain, median replies", encrypted / plain,
                        tolvar::bench::Aim::at_most, 1.3);
}

// Words ranked by frequency (rank 0 the most common), spelled from letters
// so that a prefix of one is a prefix of few others.
std::string word(std::size_t rank) {
    static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pu", "da", "fe", "go", "hi", "ju", "be"};
    std::string w;
    std::size_t r = rank + 16;
    while (r) {
        w += syllables[r % 16];
        r /= 16;
    }
    return w;
}

constexpr std::size_t vocabulary = 20000;
constexpr int thread_count = 10000;
constexpr int messages_per_thread = 20;

void bulk_load(db::Connection& conn) {
    std::mt19937 rng(11);
    // Zipf-like ranks: common words dominate, rare ones appear a handful of times.
    std::vector<double> weights(vocabulary);
    for (std::size_t i = 0; i < vocabulary; ++i) weights[i] = 1.0 / double(i + 1);
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    (void)conn.exec("BEGIN");
    auto thread_stmt = conn.prepare("INSERT INTO thread (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)");
    auto message_stmt = conn.prepare(
        "INSERT INTO message (id, thread_id, parent_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    for (int t = 0; t < thread_count; ++t) {
        std::string tid = "t" + std::to_string(t);
        thread_stmt->bind_all(tid, "Thread " + std::to_string(t), "2025-01-01T00:00:00.000Z");
        (void)thread_stmt->step();
        thread_stmt->reset();
        std::optional<std::string> parent;
        for (int m = 0; m < messages_per_thread; ++m) {
            std::string mid = tid + "-" + std::to_string(m);
            std::string content;
            int words = 8 + int(rng() % 30);
            for (int w = 0; w < words; ++w) {
                if (w) content.push_back(' ');
                content += word(pick(rng));
            }
            message_stmt->bind_all(mid, tid, parent, m % 2 ? "assistant" : "user", content, "2025-01-01T00:00:00.000Z");
            (void)message_stmt->step();
            message_stmt->reset();
            parent = mid;
        }
    }
    (void)conn.exec("COMMIT");
    (void)conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

struct Band {
    const char* name;
    std::size_t from, to;  // ranks
};
constexpr Band bands[] = {{"rare", 15000, 20000}, {"uncommon", 2000, 4000}, {"common", 100, 300}, {"commonest", 0, 10}};

// two_letters: search as you type, the query a single two-letter beginning
// of a word of the band. written: a piece of a reply is added to the newest
// message before every search, as while a reply streams.
double p95_ms(db::Connection& conn, const Band& band, int queries, bool two_letters = false, bool written = false) {
    std::mt19937 rng(5);
    std::vector<double> times;
    chat::ThreadStore threads(conn);
    chat::MessageStore messages(conn);
    const std::string newest = fmt::format("t{}-{}", thread_count - 1, messages_per_thread - 1);
    for (int i = 0; i < queries; ++i) {
        auto a = word(band.from + rng() % (band.to - band.from));
        auto b = word(band.from + rng() % (band.to - band.from));
        std::string query = a;
        query.push_back(' ');
        query.append(b, 0, b.size() > 5 ? b.size() - 2 : 3);  // a prefix of three letters or more
        if (two_letters) query = a.substr(0, 2);
        if (written && !messages.append_text(newest, fmt::format(" {}", word(std::size_t(i) % 50)), "")) std::abort();
        auto start = Clock::now();
        auto hits = threads.search_tagged(query, std::nullopt, 100);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        benchmark::DoNotOptimize(hits);
    }
    std::sort(times.begin(), times.end());
    return times[std::size_t(std::ceil(0.95 * double(times.size()))) - 1];
}

void BM_SearchTaggedP95(benchmark::State& state) {
    auto dir = bench_dir("search");
    auto encrypted = open_store(dir / "encrypted.sqlite3", true);
    auto plain = open_store(dir / "plain.sqlite3", false);
    auto load_start = Clock::now();
    bulk_load(encrypted);
    state.counters["load_s"] = std::chrono::duration<double>(Clock::now() - load_start).count();
    bulk_load(plain);
    for (auto _ : state) {
        for (const auto& band : bands) {
            const double p95 = p95_ms(encrypted, band, 200);
            state.counters[std::string(band.name) + "_p95_ms"] = p95;
            state.counters["plain_" + std::string(band.name) + "_p95_ms"] = p95_ms(plain, band, 200);
            tolvar::bench::goal(fmt::format("chat search, {} words, 200k messages, encrypted p95", band.name), p95,
                                tolvar::bench::Aim::at_most, 10, "ms");
        }
        // The word counts a search keeps must follow the store's writes: each
        // band again with a reply streaming into the newest message.
        for (const auto& band : bands) {
            const double p95 = p95_ms(encrypted, band, 200, false, true);
            state.counters[std::string(band.name) + "_written_p95_ms"] = p95;
            tolvar::bench::goal(
                fmt::format("chat search, {} words, 200k messages, encrypted, a write before each, p95", band.name),
                p95, tolvar::bench::Aim::at_most, 10, "ms");
        }
        state.counters["two_letter_prefix_p95_ms"] = p95_ms(encrypted, bands[3], 200, true);
        state.counters["plain_two_letter_prefix_p95_ms"] = p95_ms(plain, bands[3], 200, true);
    }
    encrypted.close();
    plain.close();
    fs::remove_all(dir);
}

// One message of `kib` KiB on an encrypted store, its words a common one
// every tenth: the search for that word, which used to score every match
// against every other inside the message. The largest stays under the
// store's 400,000-character limit for one message.
void BM_SearchOneLongMessage(benchmark::State& state) {
    auto dir = bench_dir("long");
    auto conn = open_store(dir / "encrypted.sqlite3", true);
    chat::ThreadStore threads(conn);
    chat::MessageStore messages(conn);
    auto thread = threads.create({"long", std::nullopt, std::nullopt}, false);
    chat::NewMessage m;
    const std::size_t bytes = std::size_t(state.range(0)) * 1024;
    for (int i = 0; m.content.size() < bytes; ++i) m.content += i % 10 == 0 ? "budget " : (i % 23 == 0 ? "words. " : "words ");
    if (auto added = messages.append(thread->id, std::nullopt, m); !added) {
        state.SkipWithError(("append: " + added.error().message()).c_str());
        return;
    }
    double worst = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto hits = threads.search_tagged("budget", std::nullopt, 100);
        worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!hits || hits->size() != 1) {
            state.SkipWithError(hits ? fmt::format("{} hits, not 1", hits->size()).c_str() : hits.error().message().c_str());
            break;
        }
        state.counters["snippet_bytes"] = double((*hits)[0].snippet.size());
    }
    state.counters["worst_ms"] = worst;
    conn.close();
    fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_SearchOneLongMessage)->Arg(25)->Arg(100)->Arg(390)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StreamedReplyEncryptedVersusPlain)->Unit(benchmark::kMillisecond)->Iterations(21);
BENCHMARK(BM_SearchTaggedP95)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
