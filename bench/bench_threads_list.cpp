// The conversation list on an encrypted store of 10,000 threads (three
// tags and two messages each): chat_threads_list {} through the headless
// socket to the parsed reply, against ThreadStore::list_tagged on the same
// connection, the two alternating in one run, and the list's first and
// last pages of 50 through the socket (the list reads pages as it scrolls).
// Goal: each page of 50 ≤ 10 ms (p95); no screen asks for the full list, so
// its figures stand beside the pages without a goal.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "goal.h"
#include "app_lock/app_lock.h"
#include "chat/thread_store.h"
#include "chat_app/chat_app.h"
#include "commands/threads.h"
#include "inference/data_paths.h"
#include "ipc/headless_transport.h"
#include "ipc/host.h"
#include "ipc_client.h"
#include "schema/open.h"
#include "startup/state.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvar;
using Clock = std::chrono::steady_clock;

const std::string key_hex = "bb67ae8584caa73b3c6ef372fe94f82ba54ff53a5f1d36f1510e527fade682d1";
constexpr int thread_count = 10'000;
constexpr int rounds = 40;

// Fills the store by plain SQL in one transaction, reusing three prepared statements. Each is
// reset before it is bound again, as SQLite refuses new bindings on a statement that has been
// stepped and not reset.
void bulk_load(db::Connection& conn) {
    (void)conn.exec("BEGIN");
    // ?3 appears twice, so one bound time serves as both created_at and updated_at.
    auto thread = conn.prepare("INSERT INTO thread (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)");
    auto tag = conn.prepare("INSERT INTO thread_tag (thread_id, tag, tag_key, created_at) VALUES (?1, ?2, ?3, ?4)");
    auto message = conn.prepare(
        "INSERT INTO message (id, thread_id, parent_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    const char* tags[] = {"Work", "Travel", "Family", "Health", "Money"};
    for (int t = 0; t < thread_count; ++t) {
        const std::string id = fmt::format("{:08x}-0000-4000-8000-{:012x}", t, t);
        // Thread 3,725 gets 00:02:05.725. The pattern repeats after 18,000 threads, so 10,000 have
        // distinct times, but these do not follow t: thread 3,600 gets 00:00:00.600, between
        // threads 0 and 1.
        const std::string at = fmt::format("2026-01-01T00:{:02}:{:02}.{:03}Z", (t / 60) % 60, t % 60, t % 1000);
        (void)thread->reset();
        (void)thread->bind_all(id, fmt::format("Conversation {}", t), at);
        (void)thread->step();
        for (int k = 0; k < 3; ++k) {
            // Three neighbours from the list of five, wrapping at the end, so no thread gets a tag
            // twice: t = 4 has Money, Work and Travel.
            const std::string name = tags[(t + k) % 5];
            // tag_key holds the lower-case form, while tag keeps the name as written.
            std::string key = name;
            std::transform(key.begin(), key.end(), key.begin(), ::tolower);
            (void)tag->reset();
            (void)tag->bind_all(id, name, key, at);
            (void)tag->step();
        }
        // Empty for the first message, which makes it the root; the second then points to it.
        // After the loop it holds the last message's id, which becomes the thread's active leaf.
        std::optional<std::string> parent;
        for (int m = 0; m < 2; ++m) {
            // The thread number leads and the message number ends the id, so message ids stay
            // distinct across threads.
            const std::string mid = fmt::format("{:08x}-0000-4000-9000-{:012x}", t, m);
            (void)message->reset();
            (void)message->bind_all(mid, id, parent, m == 0 ? "user" : "assistant",
                                    m == 0 ? "How do I plan the week ahead?" : "Start with the fixed appointments.", at);
            (void)message->step();
            parent = mid;
        }
        (void)conn.exec(fmt::format("UPDATE thread SET active_leaf_id = '{}' WHERE id = '{}'", *parent, id));
    }
    (void)conn.exec("COMMIT");
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

void BM_ThreadsListByTransportVersusStore(benchmark::State& state) {
    // An array rather than a pointer to a literal, because mkdtemp rewrites the X's in place.
    char pattern[] = "/tmp/tolvar-bench-threads-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    auto conn = schema::open_with_key(inference::DataPaths::under(dir).db, key_hex);
    if (!conn) {
        state.SkipWithError(conn.error().message().c_str());
        return;
    }
    bulk_load(*conn);
    // conn is moved from here on, so the bulk load has to come first. The app, the host and the
    // direct calls below all share this store.
    auto store = std::make_shared<startup::Store>(std::make_shared<db::ChatDb>(std::move(*conn)));
    auto app = std::make_shared<chat_app::ChatApp>(dir, store);
    {
        ipc::BodyRegistry bodies;
        commands::chat::register_thread_commands(bodies);
        auto host = std::make_unique<ipc::Host>(std::move(bodies));
        // The states are handed over before the transport starts, so that the first command to
        // arrive finds them in place.
        host->states().manage(std::make_shared<startup::Startup>(dir, startup::StartupReport{}));
        host->states().manage(std::make_shared<app_lock::AppLockState>(app_lock::LockState::open));
        host->states().manage(store);
        host->states().manage(app);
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
        std::vector<double> by_transport, by_store, page_by_transport, last_page_by_transport;
        std::size_t listed = 0;
        // There is a single iteration; the 40 rounds inside it supply the samples. Interleaving
        // the four calls lets a slow spell on the machine touch all the series rather than one.
        for (auto _ : state) {
            for (int i = 0; i < rounds; ++i) {
                auto start = Clock::now();
                auto reply = client->call("chat_threads_list");
                by_transport.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                // Read after the clock has stopped. The count is shown as a counter, where
                // anything but 10,000 means the full list was not what got timed.
                listed = reply.value.size();
                start = Clock::now();
                // Goes through the same ChatDb that the host's commands were given, so both ways
                // read over one connection and its page cache.
                auto threads = store->db->with_conn([](db::Connection& c) {
                    return chat::ThreadStore(c).list_tagged(false, std::nullopt);
                });
                by_store.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                benchmark::DoNotOptimize(threads);
                json::Value first_page = json::Value::object();
                first_page["limit"] = 50;
                start = Clock::now();
                auto page = client->call("chat_threads_list", first_page);
                page_by_transport.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                // An error or a reply of another length must not pass for a page of 50; it ends
                // the run.
                if (page.value.size() != 50) std::abort();
                json::Value last_page = json::Value::object();
                last_page["limit"] = 50;
                // 9,950, the furthest offset that still leaves a full page.
                last_page["offset"] = thread_count - 50;
                start = Clock::now();
                auto last = client->call("chat_threads_list", last_page);
                last_page_by_transport.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                if (last.value.size() != 50) std::abort();
            }
        }
        state.counters["listed"] = double(listed);
        state.counters["transport_p50_ms"] = percentile(by_transport, 0.5);
        state.counters["transport_p95_ms"] = percentile(by_transport, 0.95);
        state.counters["store_p50_ms"] = percentile(by_store, 0.5);
        state.counters["store_p95_ms"] = percentile(by_store, 0.95);
        state.counters["page50_transport_p95_ms"] = percentile(page_by_transport, 0.95);
        state.counters["last_page50_transport_p95_ms"] = percentile(last_page_by_transport, 0.95);
        // A ratio of medians, not a median of ratios: 60 ms through the socket against 40 ms in
        // the store gives 1.5.
        state.counters["ratio_p50"] = percentile(by_transport, 0.5) / percentile(by_store, 0.5);
        using tolvar::bench::Aim;
        tolvar::bench::goal(fmt::format("first page of 50 of {} threads through the socket, p95", thread_count),
                            percentile(page_by_transport, 0.95), Aim::at_most, 10, "ms");
        tolvar::bench::goal(fmt::format("last page of 50 of {} threads through the socket, p95", thread_count),
                            percentile(last_page_by_transport, 0.95), Aim::at_most, 10, "ms");
        // The transport was started on *host, so it has to go before the host does.
        transport.reset();
        host.reset();
    }
    // By now transport and host are gone, so no command arriving through them can reach the app
    // while it shuts down.
    app->shutdown();
    app.reset();
    fs::remove_all(dir);
}

}  // namespace

// The time printed for this benchmark covers all 40 rounds of four calls together; the figures for
// single calls are in the counters.
BENCHMARK(BM_ThreadsListByTransportVersusStore)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
