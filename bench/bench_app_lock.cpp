// The password unlock through the headless socket on an encrypted store,
// against its floor: one PBKDF2-HMAC-SHA256 derivation of 600,000 rounds in
// process. Each iteration locks (untimed), times one "app_lock_unlock" round
// trip and one bare derivation, so the ratio comes from one run (goal:
// at most 1.1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "goal.h"
#include "app_lock/app_lock.h"
#include "commands/app_lock.h"
#include "engine/random.h"
#include "ipc/headless_transport.h"
#include "ipc/host.h"
#include "ipc_client.h"
#include "schema/open.h"
#include "settings/app_lock.h"
#include "startup/state.h"

namespace {

using namespace tolvar;
using Clock = std::chrono::steady_clock;

// The setup brings up the app on a temporary directory, with its commands, its states and a
// listening socket, and a client then turns the lock on with the password. Each round locks and
// unlocks over that socket, then derives in process, adding each time to a running sum. The app
// object is made before the client and so outlives it.
constexpr const char* password = "correct horse battery";

// A failed store sets `error` and leaves `host` and `transport` null, so check `error` before
// using either.
struct Running {
    std::filesystem::path dir;
    std::unique_ptr<ipc::Host> host;
    std::unique_ptr<ipc::HeadlessTransport> transport;
    std::string error;

    Running() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/tolvar-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        auto key = engine::random_hex(32);
        auto conn = schema::open_with_key(dir / "tolvar.db", *key);
        if (!conn) {
            error = "the encrypted store could not be made";
            return;
        }
        ipc::BodyRegistry bodies;
        commands::app_lock::register_app_lock_commands(bodies);
        host = std::make_unique<ipc::Host>(std::move(bodies));
        auto db = std::make_shared<db::ChatDb>(std::move(*conn));
        host->states().manage(std::make_shared<startup::Store>(db, [](db::Connection&) -> Result<bool> {
            return false;
        }));
        host->states().manage(std::make_shared<startup::Startup>(dir, startup::StartupReport{}));
        host->states().manage(std::make_shared<app_lock::AppLockState>(app_lock::LockState::off));
        // Commands can arrive from here on, so the states they look up are registered first.
        transport = std::move(*ipc::HeadlessTransport::start(*host, dir / "ipc"));
    }
    ~Running() {
        // The transport was started on a reference to the host, so it goes first, and the files go
        // after both.
        transport.reset();
        host.reset();
        std::filesystem::remove_all(dir);
    }
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_UnlockAgainstOneDerivation(benchmark::State& state) {
    Running running;
    if (!running.error.empty()) {
        state.SkipWithError(running.error.c_str());
        return;
    }
    auto client = tool::IpcClient::connect(running.dir / "ipc");
    if (!client || !client->call("app_lock_enable", {{"password", password}}).ok) {
        state.SkipWithError("the app lock could not be turned on");
        return;
    }
    // PBKDF2's cost follows from the rounds and the output length, so a fixed salt serves as well
    // as a random one.
    std::vector<std::uint8_t> salt(16, 7);
    double unlock_ms = 0;
    double derive_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        (void)client->call("app_lock_lock_now");
        // The library's clock covers both the unlock and the derivation from here, so the two sums
        // are kept by hand.
        state.ResumeTiming();
        auto start = Clock::now();
        auto reply = client->call("app_lock_unlock", {{"password", password}});
        unlock_ms += ms_since(start);
        // A reply can be ok and still carry false; counting such a refusal as an unlock would
        // spoil the figure.
        if (!reply.ok || reply.value != true) {
            state.SkipWithError("the unlock did not answer true");
            return;
        }
        start = Clock::now();
        auto hash = settings::app_lock::derive(password, salt, settings::app_lock::new_password_iterations, 32);
        derive_ms += ms_since(start);
        benchmark::DoNotOptimize(hash);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["unlock_ms"] = unlock_ms / n;
    state.counters["derive_ms"] = derive_ms / n;
    // The round count cancels out: totals of 2,100 and 2,000 ms give 1.05.
    state.counters["ratio"] = unlock_ms / derive_ms;
    tolvar::bench::goal("app_lock_unlock through the socket ÷ one derivation", unlock_ms / derive_ms,
                        tolvar::bench::Aim::at_most, 1.1);
}

}  // namespace

BENCHMARK(BM_UnlockAgainstOneDerivation)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_MAIN();
