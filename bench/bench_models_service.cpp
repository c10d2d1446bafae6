// The catalogue over the shipped rows: "models_catalogue" through the
// headless socket (token, permission, app-lock gate, decoding, one blocking
// task, JSON of every view, the reply) against ModelsService::catalogue
// called directly, on the same service, store and machine in one run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "app_lock/app_lock.h"
#include "chat_app/chat_app.h"
#include "commands/models.h"
#include "engine/parent_death.h"
#include "ipc/headless_transport.h"
#include "ipc/host.h"
#include "ipc_client.h"
#include "models/catalogue.h"
#include "schema/open.h"
#include "startup/state.h"

namespace {

using namespace tolvar;

struct Running {
    std::filesystem::path dir;
    std::shared_ptr<chat_app::ChatApp> app;
    std::unique_ptr<ipc::Host> host;
    std::unique_ptr<ipc::HeadlessTransport> transport;

    Running() {
        char pattern[] = "/tmp/tolvar-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        auto store = std::make_shared<startup::Store>();
        if (auto conn = schema::open_with_key(dir / "tolvar.sqlite3", std::nullopt)) store->db->replace(std::move(*conn));
        app = std::make_shared<chat_app::ChatApp>(dir, store);
        ipc::BodyRegistry bodies;
        commands::models::register_model_commands(bodies);
        host = std::make_unique<ipc::Host>(std::move(bodies));
        host->states().manage(app);
        host->states().manage(store);
        host->states().manage(std::make_shared<app_lock::AppLockState>(app_lock::LockState::open));
        transport = std::move(*ipc::HeadlessTransport::start(*host, dir / "ipc"));
    }
    ~Running() {
        transport.reset();
        host.reset();
        app.reset();
        std::filesystem::remove_all(dir);
    }
};

Running& running() {
    static Running r;
    return r;
}

void BM_CatalogueThroughTheTransport(benchmark::State& state) {
    auto client = tool::IpcClient::connect(running().dir / "ipc");
    if (!client) {
        state.SkipWithError(client.error().c_str());
        return;
    }
    json::Value args{{"query", nullptr}, {"deviceClass", "computer"}};
    for (auto _ : state) {
        auto reply = client->call("models_catalogue", args);
        if (!reply.ok || reply.value.size() != models::catalogue::chat_rows().size()) {
            state.SkipWithError("models_catalogue did not list the shipped rows");
            return;
        }
        benchmark::DoNotOptimize(reply);
    }
}

void BM_CatalogueDirect(benchmark::State& state) {
    auto& service = *running().app->models;
    for (auto _ : state) {
        auto views = service.catalogue(std::nullopt, std::string("computer"));
        benchmark::DoNotOptimize(views);
    }
}

// The direct call plus the reply's JSON text: what the road adds beyond it
// is the socket, the task hand-off and the client's parse.
void BM_CatalogueDirectWithJson(benchmark::State& state) {
    auto& service = *running().app->models;
    for (auto _ : state) {
        json::Value out = json::Value::array();
        for (const auto& view : service.catalogue(std::nullopt, std::string("computer"))) out.push_back(to_json(view));
        auto text = out.dump();
        benchmark::DoNotOptimize(text);
    }
}

}  // namespace

BENCHMARK(BM_CatalogueDirectWithJson)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CatalogueDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CatalogueThroughTheTransport)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CatalogueDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CatalogueThroughTheTransport)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
    // The engine supervisor's sitter is this program: answer it first.
    if (auto code = engine::parent_death::run_sitter_if_requested(std::span<char* const>(argv, argc))) return *code;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
