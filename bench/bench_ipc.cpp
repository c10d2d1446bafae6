// Command round trips through the headless socket: the whole road (token
// check done once, then permission, app-lock gate, name match, decoding,
// body, reply) for a synchronous and an asynchronous command.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "app_lock/app_lock.h"
#include "commands/app.h"
#include "ipc/headless_transport.h"
#include "ipc/host.h"
#include "ipc_client.h"
#include "startup/state.h"

namespace {

using namespace tolvar;

struct Running {
    std::filesystem::path dir;
    std::unique_ptr<ipc::Host> host;
    std::unique_ptr<ipc::HeadlessTransport> transport;

    Running() {
        // mkdtemp writes the final name into its argument, so this has to be a writable array.
        char pattern[] = "/tmp/tolvar-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        ipc::BodyRegistry bodies;
        commands::register_app_commands(bodies);
        host = std::make_unique<ipc::Host>(std::move(bodies));
        auto startup = std::make_shared<startup::Startup>(dir, startup::StartupReport{});
        // Both states are registered before the transport starts, so no command can arrive while
        // they are absent.
        host->states().manage(startup);
        host->states().manage(std::make_shared<app_lock::AppLockState>(app_lock::LockState::open));
        transport = std::move(*ipc::HeadlessTransport::start(*host, dir / "ipc"));
    }
    ~Running() {
        // The transport was started on a reference to the host, so it has to go first; the
        // directory holding its ipc folder goes last.
        transport.reset();
        host.reset();
        std::filesystem::remove_all(dir);
    }
};

// Connecting happens once, outside the timed loop, so the loop measures calls alone. The client is
// declared after the host and is therefore destroyed before it.
void round_trip(benchmark::State& state, const char* command) {
    Running running;
    auto client = tool::IpcClient::connect(running.dir / "ipc");
    if (!client) {
        state.SkipWithError(client.error().c_str());
        return;
    }
    for (auto _ : state) {
        // The reply is not examined, so a refusal is timed just like an answer, which the refused
        // case below depends on.
        auto reply = client->call(command);
        benchmark::DoNotOptimize(reply);
    }
}

void BM_SyncRoundTrip(benchmark::State& state) { round_trip(state, "build_info"); }
void BM_AsyncRoundTrip(benchmark::State& state) { round_trip(state, "startup_state"); }
void BM_RefusedByGate(benchmark::State& state) { round_trip(state, "Chat_send"); }

}  // namespace

BENCHMARK(BM_SyncRoundTrip);
BENCHMARK(BM_AsyncRoundTrip);
BENCHMARK(BM_RefusedByGate);
BENCHMARK_MAIN();
