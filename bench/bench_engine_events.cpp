// Engine events through the headless socket: from a supervisor state change
// (the observer the supervisor calls) to its frame at the client, next to a
// bare channel send of the same view, over 1,000 changes each in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "app_lock/app_lock.h"
#include "commands/engine.h"
#include "engine/host.h"
#include "ipc/headless_transport.h"
#include "ipc/host.h"
#include "ipc_client.h"

namespace {

using namespace tolvar;
using Clock = std::chrono::steady_clock;

constexpr int changes = 1000;

// The channel a page subscribed, kept for the baseline's sends.
std::optional<ipc::Channel> subscribed;

struct Percentiles {
    double median_us = 0;
    double p99_us = 0;
};

// Sorts its own copy and reads by position: of 1,000 values the median is index 500 and p99 index
// 990. It needs at least one value; the caller comes here only with full sets.
Percentiles of(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

void BM_EngineStateToFrame(benchmark::State& state) {
    char pattern[] = "/tmp/tolvar-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not
    // a literal.
    const std::filesystem::path dir = ::mkdtemp(pattern);
    {
        // The inner block bounds the lifetime of all that uses dir, so it is destroyed before the
        // folder is removed. The observer is called by hand below, so no engine is loaded here.
        auto supervisor = std::make_shared<engine::EngineSupervisor>(dir / "no-engine", engine::SupervisorOptions{});
        auto store = std::make_shared<db::ChatDb>();
        auto host_engine = engine::EngineHost::create(supervisor, dir, store, std::nullopt);
        auto listeners = std::make_shared<commands::engine_commands::EngineListeners>();
        // The observer and the command body share one listeners object; that is how a channel
        // added through the socket is reached by a later state change.
        commands::engine_commands::EngineStateObserver observer(host_engine, store, listeners);

        ipc::BodyRegistry bodies;
        bodies.add("engine_events", [listeners](ipc::Invocation& in) -> ipc::Outcome {
            auto channel = TRY(in.channel("onEvent"));
            // The same channel goes to the listeners and into subscribed, so the observed and the
            // bare sends travel to the client by the same route.
            subscribed = channel;
            (void)listeners->add(channel, [] { return json::Value{{"type", "stopped"}}; });
            return json::Value(nullptr);
        });
        ipc::Host host(std::move(bodies));
        host.states().manage(std::make_shared<app_lock::AppLockState>(app_lock::LockState::open));
        auto transport = std::move(*ipc::HeadlessTransport::start(host, dir / "ipc"));
        std::optional<tool::IpcClient> client;
        if (auto connected = tool::IpcClient::connect(dir / "ipc")) client.emplace(std::move(*connected));
        // The 1 in the channel's name is the id that frames(1) and wait_for(1) read below.
        if (!client || !client->call("engine_events", {{"onEvent", "__CHANNEL__:1"}}).ok) {
            state.SkipWithError("the page could not subscribe");
            return;
        }

        // Indexed by i % 2, so successive changes alternate between ready and stopped and none
        // repeats the one before.
        const engine::EngineState states[] = {{engine::EngineState::Ready{"tiny", 2048, false}},
                                              {engine::EngineState::Stopped{}}};
        // Sends one change at a time and waits for its frame before the next, so the figures are
        // latencies with no queue built up. A missing frame breaks off and leaves the result
        // short, which the caller detects by its size.
        auto measure = [&](auto&& change) {
            std::vector<double> us;
            us.reserve(changes);
            for (int i = 0; i < changes; ++i) {
                // Counted before the change is made: counted afterwards, a fast frame could
                // already be included and the wait would look for one more that never comes.
                const std::size_t before = client->frames(1).size();
                const auto start = Clock::now();
                change(i);
                if (!client->wait_for(1, [before](const auto& f) { return f.size() > before; })) break;
                us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            return us;
        };
        for (auto _ : state) {
            auto observed = measure([&](int i) { observer(states[i % 2]); });
            // The view is still built and turned into JSON inside the timed call, so what
            // separates the two sides is the observer's own path.
            auto bare = measure([&](int i) { (void)subscribed->send(host_engine->view_reported(states[i % 2]).to_json()); });
            if (observed.size() != changes || bare.size() != changes) {
                state.SkipWithError("a frame did not arrive");
                break;
            }
            const auto o = of(observed), b = of(bare);
            state.counters["observer_median_us"] = o.median_us;
            state.counters["observer_p99_us"] = o.p99_us;
            state.counters["bare_median_us"] = b.median_us;
            state.counters["bare_p99_us"] = b.p99_us;
            // 1.0 would mean the observer adds nothing to a bare send; medians of 60 µs and 50 µs
            // give 1.2.
            state.counters["ratio_of_medians"] = o.median_us / b.median_us;
        }
        // subscribed is a global and would outlive the transport its channel belongs to, so it is
        // cleared first, then the client and the transport go while host still exists.
        subscribed.reset();
        client.reset();
        transport.reset();
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

// One iteration is enough, as it already holds 1,000 changes for each side.
BENCHMARK(BM_EngineStateToFrame)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
