// What one local chat turn costs to assemble on an encrypted store: the
// memory block (profile, capped word search, admission, audit rows), the
// turn prompt and the context build of a 200-message thread (byte
// tokenizer, nothing folded) with 1,000 memories, against reading the same
// path, profile and memory rows alone. Reported: both p95s and their ratio
// (goal: p95 ≤ 20 ms and ratio ≤ 4).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>

#include "goal.h"
#include "chat/context.h"
#include "chat/memory_bridge.h"
#include "chat/message_store.h"
#include "chat/prompt.h"
#include "chat/thread_store.h"
#include "memory/profile.h"
#include "memory/retrieval.h"
#include "schema/open.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvar;
using Clock = std::chrono::steady_clock;

constexpr std::string_view key_hex = "5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d";
constexpr int memories = 1'000;
constexpr int messages = 200;
// Small on purpose of matching: 1,000 memories of six words each use a given word about 6,000 /
// 300 = 20 times, so a question finds rows to work on.
constexpr int vocabulary = 300;

// Writes n as three base-20 digits, lowest first, one syllable each: 25 is 5, 1, 0 and gives
// "taloka". Numbers below 8,000 give distinct words.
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

// Stops the program on a failed step in every build type, which assert would not do under NDEBUG.
void must(bool ok) {
    if (!ok) std::abort();
}

// What a turn needs to find its conversation: the thread's id and the id of its last message, from
// which the path is read.
struct Loaded {
    std::string thread;
    std::string leaf;
};

// Fills the store in two stages: memories and the profile by plain SQL, then the thread through
// the stores. The fixed seed gives the same words on every run, so results can be compared between
// runs.
Loaded load(db::ChatDb& db) {
    return db.with_conn_mut([&](db::Connection& conn) -> Result<Loaded> {
               std::mt19937 rng(7);
               // One transaction around some 3,000 statements, so the store commits once and not
               // after each of them.
               must(bool(conn.exec("BEGIN")));
               std::string ids = "[";
               std::string profile = "About you:";
               for (int i = 0; i < memories; ++i) {
                   const std::string m = "m" + std::to_string(i), v = "v" + std::to_string(i);
                   std::string content = "Your";
                   for (int w = 0; w < 6; ++w) content += " " + word(int(rng() % vocabulary));
                   // The memory and its version point at each other, so the memory goes in first
                   // with no current version, then the version, and the update closes the circle.
                   must(bool(conn.execute("INSERT INTO memory (id, kind, status, current_version_id, created_at) VALUES "
                                          "(?1, 'assertion', 'active', NULL, '2026-01-01T00:00:00.000Z')",
                                          m)));
                   must(bool(conn.execute("INSERT INTO memory_version (id, memory_id, content, origin_kind, "
                                          "effective_from, created_at) VALUES (?1, ?2, ?3, 'user_entry', "
                                          "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')",
                                          v, m, content)));
                   must(bool(conn.execute("UPDATE memory SET current_version_id = ?1 WHERE id = ?2", v, m)));
                   // The first ten memories also form the profile, as text lines and as a JSON
                   // list of ids built by hand: after two of them ids is ["m0","m1" and the
                   // bracket is closed below the loop. The ids need no escaping.
                   if (i < 10) {
                       ids += (i ? ",\"" : "\"") + m + "\"";
                       profile += "\n- " + content;
                   }
               }
               ids += "]";
               must(bool(conn.execute("INSERT OR REPLACE INTO memory_profile (id, text, approx_tokens, built_at, "
                                      "memory_ids_json) VALUES (1, ?1, 100, '2026-01-01T00:00:00.000Z', ?2)",
                                      profile, ids)));
               must(bool(conn.exec("COMMIT")));
               auto thread = TRY(chat::ThreadStore(conn).create({"Bench", std::nullopt, std::nullopt}, false));
               chat::MessageStore store(conn);
               std::string leaf;
               for (int i = 0; i < messages; ++i) {
                   chat::NewMessage m;
                   // Even positions are the user's and odd ones the assistant's, so message 199,
                   // the leaf, is an assistant's.
                   m.role = i % 2 ? chat::Role::assistant : chat::Role::user;
                   // Thirty words of six letters and a space make 210 bytes per message.
                   for (int w = 0; w < 30; ++w) m.content += word(int(rng() % vocabulary)) + " ";
                   // Overwritten on each pass, so after the loop it names the newest message.
                   leaf = TRY(store.append_to_active(thread.id, m)).id;
               }
               return Loaded{thread.id, leaf};
           })
        .value();
}

// Nearest rank: for 200 times, ceil(0.95 * 200) = 190, so the value at index 189 is taken and ten
// lie above it. The list must not be empty, or the index would wrap below zero. It is passed by
// value, so sorting leaves the caller's order alone.
double p95(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[std::size_t(std::ceil(0.95 * double(times.size()))) - 1];
}

// Draws from the same vocabulary as the memories, so its two words can match them; the fixed words
// around them are the same in each question.
std::string question(std::mt19937& rng) {
    return "What about my " + word(int(rng() % vocabulary)) + " and " + word(int(rng() % vocabulary)) + "?";
}

// The turn: memory block, turn prompt, then the build outside the connection.
double turn_ms(db::ChatDb& db, const Loaded& t, const std::string& q) {
    const auto start = Clock::now();
    // Only the memory block is made while the connection is held; its result is kept for the
    // prompt that follows.
    auto memory = db.with_conn([&](db::Connection& conn) {
                        return chat::memory_bridge::memory_block(conn, q, {}, chat::memory_bridge::ProfileMode::on,
                                                                 std::nullopt, std::nullopt);
                    }).value();
    chat::prompt::TurnPromptInput in;
    in.assistant_prompt = chat::prompt::BUILTIN_ASSISTANT_PROMPT;
    in.builtin_assistant = true;
    in.memory_on = true;
    in.full_style = true;
    in.profile_block = memory.profile_block;
    in.matched_block = memory.matched_block;
    in.question = q;
    const auto turn = chat::prompt::turn_prompt(in);
    chat::ByteTokenizer tokens;
    chat::NoCloudSummary no_summary;
    chat::ContextInput input{turn.system_prompt, turn.memory_preface, {}};
    // Takes the ChatDb and not a connection, starting from the leaf that load returned. Its time
    // is part of the turn.
    auto built = chat::ContextBuilder(tokens, 32768, 1024, 8).build_for_thread(db, t.thread, t.leaf, input, no_summary);
    must(bool(built));
    benchmark::DoNotOptimize(built->tokens);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The same reads alone: thread and path, profile, and the word search's rows.
double reads_ms(db::ChatDb& db, const Loaded& t, const std::string& q) {
    const auto start = Clock::now();
    auto n = db.with_conn([&](db::Connection& conn) -> Result<std::size_t> {
                   auto thread = TRY(chat::ThreadStore(conn).get(t.thread));
                   auto path = TRY(chat::MessageStore(conn).path_to(t.leaf));
                   auto profile = TRY(memory::profile::get(conn));
                   auto hits = TRY(memory::retrieve_unguarded(conn, q, 64));
                   // The sum has no meaning of its own; it uses each result, so that no read can
                   // be dropped as unused.
                   return path.size() + hits.size() + (profile ? 1 : 0) + thread.title.size();
               }).value();
    benchmark::DoNotOptimize(n);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_TurnContextP95(benchmark::State& state) {
    auto dir = fs::temp_directory_path() / ("tolvar-bench-context-" + std::to_string(::getpid()));
    // A failed must aborts without reaching the removal at the end, and process ids are reused, so
    // a folder of this name may be left from an earlier run.
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto conn = schema::open_with_key(dir / "encrypted.sqlite3", key_hex);
    must(bool(conn));
    db::ChatDb db(std::move(*conn));
    const auto loaded = load(db);
    for (auto _ : state) {
        // Seeded inside the loop, so each iteration asks the same questions in the same order.
        std::mt19937 rng(3);
        std::vector<double> turns, reads;
        // Twenty untimed pairs warm the caches first; their results are thrown away. The generator
        // is not reset, so the measured questions carry on from there.
        for (int i = 0; i < 20; ++i) {
            const auto q = question(rng);
            turn_ms(db, loaded, q);
            reads_ms(db, loaded, q);
        }
        // Alternating, so both sides see the same load.
        for (int i = 0; i < 200; ++i) {
            // Both sides get the same question, the turn first, so the reads follow on rows the
            // turn has just touched.
            const auto q = question(rng);
            turns.push_back(turn_ms(db, loaded, q));
            reads.push_back(reads_ms(db, loaded, q));
        }
        // Each side's p95 is taken on its own, so the two may come from different questions. With
        // 12 ms and 4 ms the ratio is 3, and both goals are met.
        const double t = p95(turns), r = p95(reads);
        state.counters["turn_p95_ms"] = t;
        state.counters["reads_p95_ms"] = r;
        state.counters["ratio"] = t / r;
        using tolvar::bench::Aim;
        tolvar::bench::goal("the turn's context build, p95", t, Aim::at_most, 20, "ms");
        tolvar::bench::goal("the turn's context build ÷ its reads, p95s", t / r, Aim::at_most, 4);
    }
    fs::remove_all(dir);
}
// One iteration is enough, as the function takes its own 200 samples. The time the runner prints
// covers all 220 pairs; the counters hold the result.
BENCHMARK(BM_TurnContextP95)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
