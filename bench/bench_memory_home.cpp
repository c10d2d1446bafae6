// The Memory screen's opening on an encrypted store of 100,000 memories,
// 2,000 documents and 20,000 candidates: its five calls (overview, facet
// counts, a list page of 30, documents, review) through the headless socket
// to the parsed replies, against the same core calls on the connection, the
// two alternating in one run; and a word query's page. Each side's first
// round starts with the connection's page cache emptied, as the first open
// after a start finds it (the file itself stays in the system's cache), so
// each p95 is that first open and the ratio compares like with like. The
// core side runs on a thread of its own, made before the first round as the
// socket's serving thread is, so both first rounds take the page cache's
// memory from a malloc arena that has never held it: the bench's own thread
// still holds what the bulk load freed, and on it the core side was spared
// the first-touch page faults (some 7,000) the socket side paid.
// Goals: p95 of the five ≤ 250 ms, ratio of p95s ≤ 1.2.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <type_traits>
#include <vector>

#include "goal.h"
#include "app_lock/app_lock.h"
#include "commands/memory.h"
#include "inference/data_paths.h"
#include "ipc/headless_transport.h"
#include "ipc/host.h"
#include "ipc/runtime.h"
#include "ipc_client.h"
#include "memory/home.h"
#include "schema/open.h"
#include "startup/state.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvar;
using Clock = std::chrono::steady_clock;

const std::string key_hex = "6a09e667f3bcc908bb67ae8584caa73b3c6ef372fe94f82ba54ff53a5f1d36f1";
constexpr int memory_count = 100'000;
constexpr int document_count = 2'000;
// 2,000 documents times 10 gives 20,000 candidates, the same number as the memories marked as
// extracted in bulk_load. Changing one count shifts that match.
constexpr int candidates_per_document = 10;
constexpr int rounds = 8;

// Turns a counter into a date that rises with it: 12,345 becomes 2026-01-01T00:02:03.345Z. The
// second advances every 100 steps while the milliseconds run to 999, so the order still holds
// across each step. The callers stay below 100,000, within the first day.
std::string stamp(int n) {
    return fmt::format("2026-01-{:02}T{:02}:{:02}:{:02}.{:03}Z", 1 + n / 3'600'000 % 28, n / 360'000 % 24,
                       n / 6000 % 60, n / 100 % 60, n % 1000);
}

// All rows go into one transaction, which spares a commit for each of the many thousand inserts.
void bulk_load(db::Connection& conn) {
    (void)conn.exec("BEGIN");
    // ?1 serves as id and as content hash, so each document's hash is distinct without any content
    // being hashed.
    auto document = conn.prepare(
        "INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, ingested_at) VALUES "
        "(?1, ?1, ?2, 'personal', 'p', 'ingested', ?3)");
    auto run = conn.prepare(
        "INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, status) VALUES "
        "(?1, ?2, 'x', 'm', ?3, 'completed')");
    auto candidate = conn.prepare(
        "INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, proposed_content, state) "
        "VALUES (?1, ?2, ?3, '0:3', ?4, ?5)");
    // Indexed by c % 5, so the ten candidates of a document give four accepted and two each of
    // pending, rejected and quarantined. Over the whole store that makes 4,000 pending ones.
    const char* states[] = {"accepted", "pending", "rejected", "accepted", "quarantined"};
    for (int d = 0; d < document_count; ++d) {
        const std::string id = fmt::format("doc-{:05}", d);
        // Every fourth document counts as coming from a chat: number 8 gets "chat message m-8" and
        // number 9 gets "notes-9.txt".
        const std::string origin = d % 4 == 0 ? fmt::format("chat message m-{}", d) : fmt::format("notes-{}.txt", d);
        (void)document->reset(), (void)document->bind_all(id, origin, stamp(d * 50)), (void)document->step();
        (void)run->reset(), (void)run->bind_all("run-" + id, id, stamp(d * 50)), (void)run->step();
        for (int c = 0; c < candidates_per_document; ++c) {
            (void)candidate->reset();
            (void)candidate->bind_all(fmt::format("cand-{:05}-{}", d, c), "run-" + id, id,
                                      fmt::format("Proposal {} of document {} about walking", c, d), states[c % 5]);
            (void)candidate->step();
        }
    }
    // A memory and its version name each other, so the memory goes in first with no current
    // version. The version follows, and the UPDATE then closes the circle.
    auto memory = conn.prepare(
        "INSERT INTO memory (id, kind, status, current_version_id, created_at) VALUES (?1, ?2, 'active', NULL, ?3)");
    auto version = conn.prepare(
        "INSERT INTO memory_version (id, memory_id, content, origin_kind, origin_ref, effective_from, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)");
    auto current = conn.prepare("UPDATE memory SET current_version_id = ?1 WHERE id = ?2");
    const char* kinds[] = {"preference", "assertion", "sourced_fact"};
    // Picked by m % 8, so each word occurs in 12,500 memories. The capital in "Über" matters: the
    // query below asks in lower case and depends on case folding beyond ASCII.
    const char* words[] = {"tea", "hiking", "Berlin", "piano", "cats", "chess", "Über", "rowing"};
    for (int m = 0; m < memory_count; ++m) {
        // The number in hex fills the first and last groups of a UUID shape, so 255 gives
        // 000000ff-0000-4000-8000-0000000000ff.
        const std::string id = fmt::format("{:08x}-0000-4000-8000-{:012x}", m, m);
        const std::string at = stamp(m);
        // Every fifth memory points at a candidate: 65 / 5 = 13 gives cand-00001-3, and the last
        // one, 99,995, gives cand-01999-9. Each candidate is thus used exactly once, whatever its
        // state. The text must match the id format used when the candidates were inserted.
        const bool extracted = m % 5 == 0 && m / 5 < document_count * candidates_per_document;
        const std::optional<std::string> ref =
            extracted ? std::optional<std::string>(fmt::format("cand-{:05}-{}", (m / 5) / candidates_per_document,
                                                               (m / 5) % candidates_per_document))
                      : std::nullopt;
        (void)memory->reset(), (void)memory->bind_all(id, kinds[m % 3], at), (void)memory->step();
        (void)version->reset();
        (void)version->bind_all("v-" + id, id, fmt::format("Memory {} likes {} on weekends", m, words[m % 8]),
                                extracted ? "extraction" : "user_entry", ref, at);
        (void)version->step();
        (void)current->reset(), (void)current->bind_all("v-" + id, id), (void)current->step();
    }
    (void)conn.exec("COMMIT");
}

// Works on a copy, so the caller's list stays in round order. With 8 samples, 0.95 gives index 7,
// the slowest round, and 0.5 gives index 4, the fifth fastest. The list must not be empty.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Runs f on the pool's thread and waits for its result.
template <class F>
auto run_on(ipc::ThreadPool& thread, F f) {
    // A packaged_task can only be moved; the shared pointer lets the posted lambda be copied and
    // keeps the task alive until the thread has run it.
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(f));
    auto result = task->get_future();
    thread.post([task] { (*task)(); });
    // Blocks until f has finished, so f may capture the caller's locals by reference, and an
    // exception from f is rethrown here. Calling this from the pool's only thread would wait for
    // itself.
    return result.get();
}

void BM_MemoryHomeByTransportVersusCore(benchmark::State& state) {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tolvar-bench-memory-home-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    auto conn = schema::open_with_key(inference::DataPaths::under(dir).db, key_hex);
    if (!conn) {
        state.SkipWithError(conn.error().message().c_str());
        return;
    }
    bulk_load(*conn);
    // Both sides go through this one store and hence one connection and one page cache. Pages read
    // by one side are there for the other.
    auto store = std::make_shared<startup::Store>(std::make_shared<db::ChatDb>(std::move(*conn)));
    {
        ipc::BodyRegistry bodies;
        commands::memory::register_memory_commands(bodies);
        auto host = std::make_unique<ipc::Host>(std::move(bodies));
        // The startup report, the open lock state and the store are all registered before the
        // transport starts, so the first call already finds them.
        host->states().manage(std::make_shared<startup::Startup>(dir, startup::StartupReport{}));
        host->states().manage(std::make_shared<app_lock::AppLockState>(app_lock::LockState::open));
        host->states().manage(store);
        auto started = ipc::HeadlessTransport::start(*host, dir / "ipc");
        if (!started) {
            // A build without test hooks has no headless transport.
            state.SkipWithError(started.error().message().c_str());
            return;
        }
        auto transport = std::move(*started);
        auto client = tool::IpcClient::connect(dir / "ipc");
        if (!client) {
            state.SkipWithError(client.error().c_str());
            return;
        }
        const json::Value page{{"limit", 30}};
        const json::Value word{{"query", "über"}, {"limit", 30}};
        std::vector<double> by_transport, by_core, query_by_transport, query_by_core;
        // One list per core call, in the order of the lap numbers and of the names array further
        // down.
        std::array<std::vector<double>, 5> per_call;
        std::size_t listed = 0;
        ipc::ThreadPool core_thread("bench-core", 1);
        for (auto _ : state) {
            // Pages are read back and decrypted as they are first needed.
            auto empty_cache = [&] {
                auto emptied = store->db->with_conn(
                    [](db::Connection& c) -> Result<bool> { return c.exec("PRAGMA shrink_memory").has_value(); });
                if (!emptied || !*emptied) std::abort();
            };
            for (int i = 0; i < rounds; ++i) {
                // Only round 0 starts cold. The other seven find the pages already cached, and
                // with so few samples the cold round is the one p95 picks out if it is the
                // slowest.
                if (i == 0) empty_cache();
                auto start = Clock::now();
                client->call("memory_overview");
                client->call("memory_filter_counts");
                // The row count of the last reply is kept as a counter, which shows whether the
                // timed page was really filled.
                listed = client->call("memory_list", page).value.size();
                client->call("memory_documents");
                client->call("memory_review_list");
                by_transport.push_back(ms_since(start));

                // The socket calls have just filled the shared cache, so without a second emptying
                // the core's first round would run warm.
                if (i == 0) empty_cache();
                double core_ms = 0;
                // The clock is read on the core thread itself, so handing the work over and waking
                // up are not counted. Writing core_ms and per_call from there needs no lock,
                // because run_on returns only after the lambda is done.
                auto in_core = run_on(core_thread, [&]() -> Result<std::size_t> {
                    const auto began = Clock::now();
                    auto read = store->db->with_conn([&](db::Connection& c) -> Result<std::size_t> {
                        namespace home = memory::home;
                        auto each = Clock::now();
                        // Each lap measures from the end of the one before, so the calls have to
                        // stay in numeric order with nothing else between them.
                        auto lap = [&](std::size_t call) {
                            per_call[call].push_back(ms_since(each));
                            each = Clock::now();
                        };
                        // The conversion to JSON belongs to the measured work, and DoNotOptimize
                        // stops the compiler from dropping a result nobody reads. A failing call
                        // leaves through TRY and ends in the abort below.
                        benchmark::DoNotOptimize(home::to_json(TRY(home::overview(c))));
                        lap(0);
                        benchmark::DoNotOptimize(home::to_json(TRY(home::filter_counts(c, {}))));
                        lap(1);
                        benchmark::DoNotOptimize(home::to_json(TRY(home::list_filtered(c, {}, {}, {}, 30))));
                        lap(2);
                        benchmark::DoNotOptimize(home::to_json(TRY(home::documents(c))));
                        lap(3);
                        auto review = home::to_json(TRY(home::review_list(c))).size();
                        lap(4);
                        return review;
                    });
                    core_ms = ms_since(began);
                    return read;
                });
                by_core.push_back(core_ms);
                if (!in_core) std::abort();

                start = Clock::now();
                // With 12,500 matching memories a full page of 30 is certain if the word search
                // works, so a shorter page means the timing would be meaningless.
                if (client->call("memory_list", word).value.size() != 30) std::abort();
                query_by_transport.push_back(ms_since(start));
                start = Clock::now();
                // The same query and limit as the socket call above, but run on the bench's own
                // thread and ended at the records, without a conversion to JSON.
                auto found = store->db->with_conn([](db::Connection& c) {
                    memory::home::MemoryFilter filter;
                    filter.query = "über";
                    return memory::home::list_filtered(c, filter, {}, {}, 30);
                });
                query_by_core.push_back(ms_since(start));
                benchmark::DoNotOptimize(found);
            }
        }
        state.counters["listed"] = double(listed);
        state.counters["five_transport_p50_ms"] = percentile(by_transport, 0.5);
        state.counters["five_transport_p95_ms"] = percentile(by_transport, 0.95);
        state.counters["five_core_p50_ms"] = percentile(by_core, 0.5);
        state.counters["five_core_p95_ms"] = percentile(by_core, 0.95);
        // The front entry is round 0, the cold open, because percentile sorts only copies.
        state.counters["first_transport_ms"] = by_transport.front();
        state.counters["first_core_ms"] = by_core.front();
        state.counters["ratio_p95"] = percentile(by_transport, 0.95) / percentile(by_core, 0.95);
        const char* names[] = {"overview", "counts", "list", "documents", "review"};
        for (std::size_t i = 0; i < per_call.size(); ++i)
            state.counters[fmt::format("core_{}_p95_ms", names[i])] = percentile(per_call[i], 0.95);
        state.counters["query_transport_p95_ms"] = percentile(query_by_transport, 0.95);
        state.counters["query_core_p95_ms"] = percentile(query_by_core, 0.95);
        using tolvar::bench::Aim;
        tolvar::bench::goal("the Memory screen's five opening calls, through the socket, p95",
                            percentile(by_transport, 0.95), Aim::at_most, 250, "ms");
        // For example, 180 ms over 160 ms gives 1.125, which meets the goal.
        tolvar::bench::goal("the same, through the socket ÷ in the core, p95s",
                            percentile(by_transport, 0.95) / percentile(by_core, 0.95), Aim::at_most, 1.2);
        // The transport was started on a reference to the host, so it has to go first. The
        // enclosing block also ends the client and the core thread before the directory is
        // removed.
        transport.reset();
        host.reset();
    }
    fs::remove_all(dir);
}

}  // namespace

// The eight rounds inside the loop are the sample, so the runner needs just one iteration. More
// would add further cold rounds to the same lists.
BENCHMARK(BM_MemoryHomeByTransportVersusCore)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
