// One 200 MB model file from the loopback fake hub through the downloads hub
// with its default tuning (segments, consent, ledger rows, hashing, fsync,
// install), against curl(1) writing the same file, in the same run. Both
// figures carry the fake hub's own CPU time (it runs in this process), so
// "cpu_ms_per_mb" compares like with like; the wall-time ratio is the goal
// (at most 1.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <sys/resource.h>

#include "goal.h"
#include "db/chat_db.h"
#include "egress/direct.h"
#include "egress/gated.h"
#include "models/downloads_hub.h"
#include "models/hub.h"
#include "network/service.h"
#include "run_then.h"
#include "support/fake_hub.h"
#include "support/gguf_writer.h"
#include "support/hub_fixtures.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"

namespace {

using namespace tolvar;

// Length of the filler only. The served file also holds what the GGUF writer adds, so the rates
// below divide by bytes.size() and not by this figure.
constexpr std::size_t file_size = 200'000'000;
using Clock = std::chrono::steady_clock;

// Each side's timed wall seconds over its runs (the same count of the same
// file), for the verdict once both have run.
double hub_seconds = 0, curl_seconds = 0;

// Stands in for the person at the consent prompt: each request is answered with allow_once from
// inside send, so the timed download waits on no one.
class Allow final : public network::ConsentListener {
public:
    explicit Allow(std::weak_ptr<network::ConsentBroker> broker) : broker_(std::move(broker)) {}
    bool send(network::ConsentRequest request) override {
        if (auto b = broker_.lock()) (void)b->answer(request.request_id, network::ConsentDecision::allow_once, std::nullopt);
        return true;
    }

private:
    // Held weakly because this listener is handed to that same broker; a shared pointer back could
    // keep the two alive in a cycle. Once the broker is gone, lock() gives null and send answers
    // nothing.
    std::weak_ptr<network::ConsentBroker> broker_;
};

// Carries the download's end from whichever thread reports it to the benchmark thread, which
// blocks in wait. The mutex guards state on both sides.
class Done final : public models::DownloadSink {
public:
    bool send(const models::DownloadView& row) override {
        std::lock_guard guard(lock);
        // Progress rows pass through unnoticed; only an end state is stored and wakes the waiter.
        if (row.state == "done" || row.state == "failed") {
            state = row.state;
            changed.notify_all();
        }
        return true;
    }
    std::string wait() {
        std::unique_lock guard(lock);
        // The predicate looks at the stored state, so a download that ended before wait was called
        // returns at once, and a spurious wakeup goes back to sleep.
        changed.wait(guard, [&] { return !state.empty(); });
        return state;
    }
    std::mutex lock;
    std::condition_variable changed;
    std::string state;
};

struct Setup {
    testing::FakeHub& hub = testing::shared_fake_hub();
    std::string bytes;
    const models::ModelRow* row = nullptr;
    Setup() {
        std::string filler(file_size, '\0');
        // Varied bytes by arithmetic, the same in every run: i = 0 gives 0, and i = 1 gives
        // 2654435761 >> 13 = 324027, whose low byte is 187.
        for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>((i * 2654435761u) >> 13);
        bytes = testing::model_gguf("llama", "Bench").tail(filler).bytes();
        models::HubFile f;
        f.repo = "bench/bench-GGUF";
        f.filename = "bench-Q4_K_M.gguf";
        f.quant = "Q4_K_M";
        f.size_bytes = bytes.size();
        // The hash covers the finished bytes, and the model id is derived from it, so both must
        // follow the building of bytes.
        f.sha256 = testing::sha256_hex(bytes);
        f.revision = std::string(40, 'b');
        f.licence = "mit";
        f.id = models::hub::hub_model_id(f.repo, f.filename, f.sha256);
        row = &models::hub::pin(f);
        const std::string path = egress::https_host(*row->url)->second;
        // The handler keeps this, and serves bytes from it without a copy of its own, so the
        // object must stay at one address while the hub can call it. The function-local static in
        // setup() sees to that.
        hub.set_handler([this, path](const testing::HubRequest& r) {
            if (r.target != path) return testing::json_reply("", 404);
            return testing::file_reply(r, bytes);
        });
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// User plus system time in milliseconds: 2 s and 500,000 µs come to 2000 + 500 = 2500.
double cpu_ms(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void downloads_hub_200mb(benchmark::State& state) {
    auto& s = setup();
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new folder and store for each iteration, so no file or ledger row of an earlier one is
        // there to shorten the work. The timer is paused until all of it stands.
        testing::TempDir dir;
        auto service = network::NetworkService::create(
            std::make_shared<db::ChatDb>(testing::open_migrated_store(dir.path() / "tolvar.sqlite3")));
        service->broker()->subscribe(std::make_shared<Allow>(service->broker()));
        auto gated = std::make_shared<egress::GatedTransport>(std::make_shared<egress::DirectTransport>(), service->gate(),
                                                              egress::system_lookup);
        models::DownloadsHub downloads(dir.path(), gated);
        auto done = std::make_shared<Done>();
        downloads.subscribe(done);
        const double before = cpu_ms(RUSAGE_SELF);
        state.ResumeTiming();
        const auto start = Clock::now();
        // If start refuses, the || skips wait, which would otherwise block on a report that may
        // never come.
        if (!downloads.start(s.row->id) || done->wait() != "done") state.SkipWithError("download failed");
        hub_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        state.PauseTiming();
        cpu += cpu_ms(RUSAGE_SELF) - before;
        state.ResumeTiming();
    }
    // CPU per iteration over the file's megabytes: 900 ms over 3 iterations of a 200 MB file is
    // 900 / 3 / 200 = 1.5.
    state.counters["cpu_ms_per_mb"] = cpu / static_cast<double>(state.iterations()) / (s.bytes.size() / 1e6);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}

void curl_tool_200mb(benchmark::State& state) {
    auto& s = setup();
    testing::TempDir dir;
    // --connect-to with its host and port left empty sends any connection to the fake hub while
    // the URL keeps its own name, and --cacert lets that name's certificate pass. With -f an HTTP
    // error becomes a nonzero exit, which the loop checks.
    const std::string command = "curl -s -f -o '" + (dir.path() / "file").string() + "' --cacert '" + s.hub.ca_file().string() +
                                "' --connect-to ::" + s.hub.address() + " '" + *s.row->url + "'";
    double cpu = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        // RUSAGE_SELF holds the fake hub's serving and RUSAGE_CHILDREN the shell and curl.
        // Children count only once waited for, which std::system has done when it returns.
        const double before = cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN);
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
        cpu += cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN) - before;
    }
    curl_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["cpu_ms_per_mb"] = cpu / static_cast<double>(state.iterations()) / (s.bytes.size() / 1e6);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}

}  // namespace

// The iteration count is fixed and equal for both, since the verdict divides one side's summed
// seconds by the other's.
BENCHMARK(downloads_hub_200mb)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(curl_tool_200mb)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    return tolvar::bench::run_then(argc, argv, [] {
        // A benchmark filter may have run only one side; its partner's zero then means no verdict
        // and no division by zero.
        if (hub_seconds > 0 && curl_seconds > 0)
            tolvar::bench::goal("200 MB download, downloads hub ÷ curl(1), wall time", hub_seconds / curl_seconds,
                                tolvar::bench::Aim::at_most, 1.5);
    });
}
