// The due list of 5,000 open commitments with 20,000 links (a tenth of them
// to corrected wording, so flags are gathered too): ledger_due_list through
// the headless socket on an encrypted store to the parsed reply, against
// ledger::due_list on a plain store in process, the two alternating in one
// run, with the same call on the encrypted store in process and the
// command's JSON text of its answer beside them. The command as it was, its
// answer built as a tree and then printed, answers on a second socket in
// the same rounds; each body's time on the server's thread, the same body
// called on this thread, the page faults each takes, a refused call (the
// road alone) and the client's parse of the reply are timed apart.
// Goals: p95 of the command ≤ 50 ms, ratio of medians ≤ 1.5.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "goal.h"
#include "app_lock/app_lock.h"
#include "commands/ledger.h"
#include "inference/data_paths.h"
#include "ipc/headless_transport.h"
#include "ipc/host.h"
#include "ipc_client.h"
#include "ledger/due.h"
#include "schema/open.h"
#include "shell/allocator.h"
#include "startup/state.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvar;
using Clock = std::chrono::steady_clock;

const std::string key_hex = "bb67ae8584caa73b3c6ef372fe94f82ba54ff53a5f1d36f1510e527fade682d1";
constexpr int commitment_count = 5'000;
constexpr int links_each = 4;
constexpr int memory_count = 2'000;
constexpr int rounds = 40;

void bulk_load(db::Connection& conn) {
    (void)conn.exec("BEGIN");
    // A memory and its versions point at each other.
    (void)conn.exec("PRAGMA defer_foreign_keys = ON");
    auto memory = conn.prepare(
        "INSERT INTO memory (id, kind, status, current_version_id, created_at) VALUES (?1, 'assertion', 'active', ?2, "
        "'2026-01-01T00:00:00.000Z')");
    auto version = conn.prepare(
        "INSERT INTO memory_version (id, memory_id, content, origin_kind, effective_from, created_at) VALUES (?1, ?2, "
        "?3, 'user_entry', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')");
    for (int m = 0; m < memory_count; ++m) {
        const std::string mid = fmt::format("m-{:06}", m), old = fmt::format("v-{:06}-0", m), cur = fmt::format("v-{:06}-1", m);
        // Every tenth memory was corrected: links to its first version earn a flag.
        const std::string current = m % 10 == 0 ? cur : old;
        (void)memory->reset();
        (void)memory->bind_all(mid, current);
        (void)memory->step();
        for (const auto& v : m % 10 == 0 ? std::vector{old, cur} : std::vector{old}) {
            (void)version->reset();
            (void)version->bind_all(v, mid, fmt::format("Fact number {}", m));
            (void)version->step();
        }
    }
    auto commitment = conn.prepare(
        "INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at) VALUES (?1, ?2, 'Ann', ?3, "
        "'open', 'person', '2026-01-01T00:00:00.000Z')");
    auto link = conn.prepare(
        "INSERT INTO relies_on (id, commitment_id, memory_version_id, status, created_at) VALUES (?1, ?2, ?3, 'active', "
        "'2026-01-01T00:00:00.000Z')");
    for (int c = 0; c < commitment_count; ++c) {
        const std::string id = fmt::format("{:08x}-0000-4000-8000-{:012x}", c, c);
        (void)commitment->reset();
        (void)commitment->bind_all(id, fmt::format("Promise number {}", c), fmt::format("2027-{:02}-{:02}", c % 12 + 1, c % 28 + 1));
        (void)commitment->step();
        for (int k = 0; k < links_each; ++k) {
            (void)link->reset();
            (void)link->bind_all(fmt::format("l-{}-{}", c, k), id, fmt::format("v-{:06}-0", (c * links_each + k) % memory_count));
            (void)link->step();
        }
    }
    (void)conn.exec("COMMIT");
}

// Page faults taken by the calling thread so far.
double thread_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_minflt + usage.ru_majflt);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

void BM_DueListByTransportVersusCore(benchmark::State& state) {
    // The process runs under the app's allocator policy, as the app does.
    shell::set_allocator_policy();
    char pattern[] = "/tmp/tolvar-bench-ledger-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    auto encrypted = schema::open_with_key(inference::DataPaths::under(dir).db, key_hex);
    auto plain = schema::open_with_key(dir / "plain.sqlite3", std::nullopt);
    if (!encrypted || !plain) {
        state.SkipWithError("the stores did not open");
        return;
    }
    bulk_load(*encrypted);
    bulk_load(*plain);
    auto store = std::make_shared<startup::Store>(std::make_shared<db::ChatDb>(std::move(*encrypted)));
    auto in_process = std::make_shared<db::ChatDb>(std::move(*plain));
    {
        // Each body's own time on the server's thread, to part it from the road around it.
        std::vector<double> by_body, by_tree_body, body_faults, by_tree_faults;
        auto make_host = [&](bool as_tree) {
            ipc::BodyRegistry bodies;
            ipc::Body run;
            if (as_tree) {
                run = [store](ipc::Invocation& in) -> ipc::Outcome {
                    auto date = TRY(in.arg<std::string>("asOfDate"));
                    auto entries = store->db->with_conn_mut([&](db::Connection& c) { return ledger::due_list(c, date); });
                    if (!entries) return ipc::core_failure(std::move(entries).error());
                    return ledger::to_json(std::move(*entries));
                };
            } else {
                ipc::BodyRegistry real;
                commands::ledger::register_ledger_commands(real);
                run = real.find("ledger_due_list")->run;
            }
            auto& times = as_tree ? by_tree_body : by_body;
            auto& faults = as_tree ? by_tree_faults : body_faults;
            bodies.add("ledger_due_list", [run, &times, &faults](ipc::Invocation& in) -> ipc::Outcome {
                const double faults_before = thread_faults();
                const auto start = Clock::now();
                auto outcome = run(in);
                // The host prints a tree after the body returns: printed here too, to time both forms whole.
                if (outcome)
                    if (auto* tree = std::get_if<json::Value>(&*outcome)) benchmark::DoNotOptimize(json::dump(*tree));
                if (outcome) {
                    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                    faults.push_back(thread_faults() - faults_before);
                }
                return outcome;
            });
            auto host = std::make_unique<ipc::Host>(std::move(bodies));
            host->states().manage(std::make_shared<startup::Startup>(dir, startup::StartupReport{}));
            host->states().manage(std::make_shared<app_lock::AppLockState>(app_lock::LockState::open));
            host->states().manage(store);
            return host;
        };
        auto host = make_host(false), tree_host = make_host(true);
        // The command's own body, called on this thread as the host calls it.
        ipc::BodyRegistry direct;
        commands::ledger::register_ledger_commands(direct);
        const auto direct_body = direct.find("ledger_due_list")->run;
        auto started = ipc::HeadlessTransport::start(*host, dir / "ipc");
        auto tree_started = ipc::HeadlessTransport::start(*tree_host, dir / "ipc-tree");
        if (!started || !tree_started) {
            state.SkipWithError("the sockets did not start");
            return;
        }
        auto transport = std::move(*started), tree_transport = std::move(*tree_started);
        auto client = tool::IpcClient::connect(dir / "ipc");
        auto tree_client = tool::IpcClient::connect(dir / "ipc-tree");
        if (!client || !tree_client) {
            state.SkipWithError("a client did not connect");
            return;
        }
        const json::Value args{{"asOfDate", "2026-12-27"}};
        std::vector<double> by_empty, by_transport, by_tree_transport, by_core, by_core_encrypted, by_core_json, by_core_text,
            by_parse, by_direct_body, direct_faults;
        const ipc::Call direct_call{"ledger_due_list", args, "main", nullptr, nullptr};
        std::size_t listed = 0, flagged = 0, reply_bytes = 0;
        bool same = true;
        auto ms_since = [](Clock::time_point start) {
            return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        };
        for (auto _ : state) {
            for (int i = 0; i < rounds; ++i) {
                // The two forms take turns going first, so neither gains from the other's wake.
                tool::IpcReply reply, tree_reply, refused;
                auto timed = [&](tool::IpcClient& on, tool::IpcReply& into, std::vector<double>& times,
                                 const json::Value& with) {
                    const auto start = Clock::now();
                    into = on.call("ledger_due_list", with);
                    times.push_back(ms_since(start));
                };
                if (i % 2) {
                    timed(*tree_client, tree_reply, by_tree_transport, args);
                    timed(*client, reply, by_transport, args);
                } else {
                    timed(*client, reply, by_transport, args);
                    timed(*tree_client, tree_reply, by_tree_transport, args);
                }
                // The road alone: a call refused at once, with no list.
                timed(*client, refused, by_empty, json::Value{{"asOfDate", "never"}});
                listed = reply.value.size();
                same = same && reply.ok && tree_reply.ok && reply.value == tree_reply.value && !refused.ok;
                auto start = Clock::now();
                auto entries = in_process->with_conn([](db::Connection& c) { return ledger::due_list(c, "2026-12-27"); });
                by_core.push_back(ms_since(start));
                flagged = entries ? std::count_if(entries->begin(), entries->end(), [](const auto& e) { return !e.flags.empty(); }) : 0;
                benchmark::DoNotOptimize(entries);
                // The body as the server runs it, on this thread: parts the body's own cost from its thread's.
                const double faults_before = thread_faults();
                start = Clock::now();
                {
                    ipc::Invocation invocation(*host, direct_call);
                    auto outcome = direct_body(invocation);
                    same = same && outcome && std::holds_alternative<json::Text>(*outcome);
                }
                by_direct_body.push_back(ms_since(start));
                direct_faults.push_back(thread_faults() - faults_before);
                // The same call on the encrypted store, to part the cipher's share from the socket's.
                start = Clock::now();
                auto sealed = store->db->with_conn([](db::Connection& c) { return ledger::due_list(c, "2026-12-27"); });
                by_core_encrypted.push_back(ms_since(start));
                // The answer's text written straight, then by way of the tree.
                start = Clock::now();
                auto written = sealed ? ledger::to_json_text(*sealed).take() : std::string();
                by_core_text.push_back(ms_since(start));
                start = Clock::now();
                auto text = sealed ? json::dump(ledger::to_json(std::move(*sealed))) : std::string();
                by_core_json.push_back(ms_since(start));
                same = same && written == text;
                reply_bytes = written.size();
                // What the client spends reading a reply of that size.
                start = Clock::now();
                auto parsed = json::parse(written);
                by_parse.push_back(ms_since(start));
                benchmark::DoNotOptimize(parsed);
            }
        }
        if (!same) state.SkipWithError("the text answer differs from the tree answer");
        state.counters["listed"] = double(listed);
        state.counters["flagged"] = double(flagged);
        state.counters["reply_kb"] = double(reply_bytes) / 1024;
        state.counters["transport_p50_ms"] = percentile(by_transport, 0.5);
        state.counters["transport_p95_ms"] = percentile(by_transport, 0.95);
        state.counters["tree_transport_p50_ms"] = percentile(by_tree_transport, 0.5);
        state.counters["tree_transport_p95_ms"] = percentile(by_tree_transport, 0.95);
        state.counters["core_p50_ms"] = percentile(by_core, 0.5);
        state.counters["core_p95_ms"] = percentile(by_core, 0.95);
        state.counters["core_encrypted_p50_ms"] = percentile(by_core_encrypted, 0.5);
        state.counters["json_text_p50_ms"] = percentile(by_core_json, 0.5);
        state.counters["written_text_p50_ms"] = percentile(by_core_text, 0.5);
        state.counters["client_parse_p50_ms"] = percentile(by_parse, 0.5);
        state.counters["body_p50_ms"] = percentile(by_body, 0.5);
        state.counters["direct_body_p50_ms"] = percentile(by_direct_body, 0.5);
        state.counters["body_faults_p50"] = percentile(body_faults, 0.5);
        state.counters["direct_body_faults_p50"] = percentile(direct_faults, 0.5);
        state.counters["tree_body_faults_p50"] = percentile(by_tree_faults, 0.5);
        state.counters["tree_body_p50_ms"] = percentile(by_tree_body, 0.5);
        state.counters["empty_call_p50_ms"] = percentile(by_empty, 0.5);
        state.counters["ratio_p50"] = percentile(by_transport, 0.5) / percentile(by_core, 0.5);
        state.counters["ratio_p95"] = percentile(by_transport, 0.95) / percentile(by_core, 0.95);
        state.counters["tree_ratio_p50"] = percentile(by_tree_transport, 0.5) / percentile(by_core, 0.5);
        using tolvar::bench::Aim;
        tolvar::bench::goal("ledger_due_list through the socket, p95", percentile(by_transport, 0.95), Aim::at_most, 50,
                            "ms");
        tolvar::bench::goal("ledger_due_list through the socket ÷ due_list in the core, medians",
                            percentile(by_transport, 0.5) / percentile(by_core, 0.5), Aim::at_most, 1.5);
        transport.reset();
        tree_transport.reset();
        host.reset();
        tree_host.reset();
    }
    fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_DueListByTransportVersusCore)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
