// What one admitted connection costs the gate and the ledger: the consent
// decision with a remembered permission, then the row opened before the
// connection and closed after it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "network/fixture.h"
#include "network/service.h"

namespace {

using namespace tolvar;
using namespace tolvar::network;

// A temporary folder with a network service on it, holding one remembered grant for pages.example.
// Each benchmark function builds its own before its timed loop, so setup is not measured.
struct Store {
    std::filesystem::path dir;
    std::shared_ptr<NetworkService> service;
    Store() {
        dir = std::filesystem::temp_directory_path() / ("tolvar-bench-network-" + std::to_string(::getpid()));
        // Both benchmarks run in one process and so share this path; clearing it first makes each
        // start with an empty ledger.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        service = NetworkService::create(testing::open_network_store(dir / "tolvar.sqlite3"));
        (void)service->ledger()->add_grant("pages.example", NetPurpose::page_fetch);
    }
    ~Store() {
        // Members are destroyed only after this body has run, so the service is let go by hand
        // before its folder is deleted.
        service.reset();
        std::filesystem::remove_all(dir);
    }
};

void admit_with_remembered_grant(benchmark::State& state) {
    Store store;
    auto& gate = *store.service->gate();
    auto& ledger = *store.service->ledger();
    // Host and purpose repeat the grant made in Store; that match is what lets the gate allow the
    // request without asking.
    GateRequest request{"pages.example", NetPurpose::page_fetch, std::nullopt, std::nullopt, false};
    for (auto _ : state) {
        auto admission = gate.admit_continuing(request);
        if (!admission || admission->outcome != NetOutcome::allowed) {
            state.SkipWithError("not admitted");
            break;
        }
        auto id = ledger.begin({request.host, request.purpose, NetCategory::file_request, admission->outcome,
                                admission->detail, std::nullopt});
        // finish needs the row id that begin returned, so a failed begin stops the run here.
        if (!id || !ledger.finish(*id, {.bytes_out = 512, .bytes_in = 4096})) {
            state.SkipWithError("ledger row not written");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(admit_with_remembered_grant)->Unit(benchmark::kMicrosecond);

void decision_only(benchmark::State& state) {
    Store store;
    auto& gate = *store.service->gate();
    GateRequest request{"pages.example", NetPurpose::page_fetch, std::nullopt, std::nullopt, false};
    // The same request without the ledger rows: the gap between the two benchmarks is roughly what
    // begin and finish cost.
    for (auto _ : state) benchmark::DoNotOptimize(gate.admit_continuing(request));
}
BENCHMARK(decision_only)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
