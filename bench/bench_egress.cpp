// One model file of 1 GiB from the loopback fake hub: through the gated
// transport (consent, ledger rows, counting wrapper) into a sink that
// discards, against curl(1) with the same CA and connect-to in the same run.
// Goal: the gated transport's throughput ≥ 0.9 of curl's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "goal.h"
#include "run_then.h"
#include "db/chat_db.h"
#include "egress/direct.h"
#include "egress/gated.h"
#include "egress/test_sinks.h"
#include "network/service.h"
#include "support/fake_hub.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"

namespace {

using namespace tolvar;

// 2^30 = 1,073,741,824 bytes. The handler announces this size, the sink is checked against it and
// both rates are computed from it.
constexpr std::uint64_t file_size = 1ull << 30;
using Clock = std::chrono::steady_clock;

// Each side's wall time over its runs (the same count of the same file), for
// the verdict once both have run.
double gated_seconds = 0, curl_seconds = 0;

// Accepts everything and keeps only a byte count, so no disk write enters the gated side's time;
// curl's counterpart is -o /dev/null.
struct Discard final : egress::Sink {
    std::uint64_t bytes = 0;
    egress::Fetched<> begin(bool, std::optional<std::uint64_t>) override { return {}; }
    egress::Fetched<> chunk(std::string_view piece) override {
        bytes += piece.size();
        return {};
    }
};

// Member order matters: the store lies in dir, and members are destroyed in reverse, so gated and
// service are gone before the folder is.
struct Setup {
    testing::FakeHub& hub = testing::shared_fake_hub();
    testing::TempDir dir;
    const models::ModelRow& row = egress::test_pin();
    std::shared_ptr<network::NetworkService> service;
    std::shared_ptr<egress::GatedTransport> gated;
    Setup() {
        std::string path = egress::https_host(*row.url)->second;
        hub.set_handler([path](const testing::HubRequest& r) {
            testing::HubReply reply;
            if (r.target != path) return testing::json_reply("", 404);
            // Only a length is set, so this process builds no 1 GiB string for the body.
            reply.synthetic_size = file_size;
            return reply;
        });
        service = network::NetworkService::create(
            std::make_shared<db::ChatDb>(testing::open_migrated_store(dir.path() / "tolvar.sqlite3")));
        gated = std::make_shared<egress::GatedTransport>(std::make_shared<egress::DirectTransport>(), service->gate(),
                                                         egress::system_lookup);
    }
};

Setup& setup() {
    // Built on the first call and shared by both benchmarks, which therefore meet the same hub,
    // handler and pinned row. Each calls setup() before it reads the clock, so the building is in
    // neither time.
    static Setup s;
    return s;
}

void gated_transport_1gib(benchmark::State& state) {
    auto& s = setup();
    const auto start = Clock::now();
    for (auto _ : state) {
        // A new sink for each iteration starts the count at zero, as the comparison with file_size
        // needs.
        Discard sink;
        auto got = s.gated->fetch_again(egress::Request(egress::req::Download{s.row.id}), std::nullopt, sink);
        // The count is checked as well as the result, so a body cut short can't pass for a fast
        // run.
        if (!got || sink.bytes != file_size) state.SkipWithError("download failed");
    }
    gated_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

void curl_tool_1gib(benchmark::State& state) {
    auto& s = setup();
    std::string command = "curl -s -f -o /dev/null --cacert '" + s.hub.ca_file().string() + "' --connect-to ::" +
                          s.hub.address() + " '" + *s.row.url + "'";
    const auto start = Clock::now();
    for (auto _ : state) {
        // The time includes starting a shell and curl for each run, small beside a transfer of 1
        // GiB.
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    }
    curl_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

}  // namespace

BENCHMARK(gated_transport_1gib)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(curl_tool_1gib)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    return tolvar::bench::run_then(argc, argv, [] {
        // Both sides move the same bytes, so the throughput ratio is the inverse ratio of their
        // times: curl at 2.7 s and the gated transport at 3.0 s give 2.7 / 3.0 = 0.9, just on the
        // goal. Zero seconds means that side was filtered out, and no verdict is given.
        if (gated_seconds > 0 && curl_seconds > 0)
            tolvar::bench::goal("1 GiB download, gated transport ÷ curl(1), throughput", curl_seconds / gated_seconds,
                                tolvar::bench::Aim::at_least, 0.9);
    });
}
