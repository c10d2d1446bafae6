#include "chat_app/chat_app.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "app_log.h"
#include "at_rest/at_rest.h"
#include "commands/app.h"
#include "engine/locator.h"
#include "inference/qualified_model.h"
#include "inference/data_paths.h"
#include "utf8.h"
#include "schema/open.h"
#include "settings/store.h"
#include "thread_name.h"

namespace tolvar::chat_app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

EngineProgram find_engine_program() {
    auto locator = engine::EngineLocator::standard();
    if (auto found = locator.first_existing()) return {*found, std::nullopt, std::nullopt};
    engine::LocateError error{engine::LocateError::NotFound{locator.candidates()}};
    return {"tolvar-engine", std::string(engine_missing_text), error.diagnostics()};
}

std::string engine_binary_path() { return utf8::lossy(find_engine_program().program.native()); }

void erase_line(const std::string& text, bool to_stderr) {
    app_log::write(app_log::Category::Engine, text);
    if (to_stderr) {
        fmt::print(stderr, "[erase] {}\n", text);
        std::fflush(stderr);
    }
}

void bounded_group(std::vector<BoundedStep> steps, std::chrono::milliseconds budget) {
    struct Arrivals {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::string> names;
    };
    auto arrivals = std::make_shared<Arrivals>();
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + budget;
    std::size_t started = 0;
    for (auto& step : steps) {
        erase_line("Erase step \"" + step.name + "\" started.", false);
        try {
            std::thread([arrivals, name = step.name, work = std::move(step.work)] {
                thread_name::set_current("tolvar-erase-" + name);
                work();
                std::lock_guard lock(arrivals->mutex);
                arrivals->names.push_back(name);
                arrivals->cv.notify_all();
            }).detach();
            ++started;
        } catch (const std::system_error&) {
            erase_line("Erase step \"" + step.name + "\" could not start.", false);
        }
    }
    std::size_t seen = 0;
    std::unique_lock lock(arrivals->mutex);
    while (seen < started) {
        if (!arrivals->cv.wait_until(lock, deadline, [&] { return arrivals->names.size() > seen; })) break;
        while (seen < arrivals->names.size()) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            erase_line("Erase step \"" + arrivals->names[seen] + "\" ended after " + std::to_string(ms.count()) + " ms.",
                       false);
            ++seen;
        }
    }
    if (seen < started)
        erase_line("Erase: " + std::to_string(started - seen) +
                       " stop step(s) did not end in the budget and were left behind.",
                   false);
}

namespace {

// A keyed connection of its own on the data folder's store; none on failure.
std::optional<db::Connection> open_second_connection(const fs::path& root) {
    auto paths = inference::DataPaths::under(root);
    auto conn = schema::open_with_key(paths.db, at_rest::current_db_key());
    if (!conn) return std::nullopt;
    return std::move(*conn);
}

}  // namespace

ChatApp::ChatApp(std::optional<fs::path> data_dir, std::shared_ptr<startup::Store> store_state)
    : store_cell(std::move(store_state)), store(store_cell->db) {
    if (data_dir) app_log::install(*data_dir / "logs");
    const fs::path root = data_dir ? *data_dir : fs::temp_directory_path() / "tolvar-no-data-folder";
    if (!data_dir) engine_unavailable = std::string(no_data_folder_text);

    // Normally the store is not open yet; finish_start_up fills this later.
    bool open = store->with_conn([](db::Connection&) -> Result<bool> { return true; }).value_or(false);
    if (open) {
        if (auto conn = open_second_connection(root)) engine_db->replace(std::move(*conn));
    }

    engine_program = find_engine_program();
    // The companions' fixed options, with the chat engine's own log.
    engine::SupervisorOptions options = engine::companion::supervisor_options();
    options.log_dir = root / "logs";
    engine = std::shared_ptr<engine::EngineSupervisor>(
        engine::EngineSupervisor::with_options(engine_program.program, std::move(options)));
    if (data_dir && engine_program.missing) engine_unavailable = engine_program.missing;

    // Linux has no on-device system model, so the host gets none.
    engine_host = engine::EngineHost::create(engine, root, engine_db, engine_unavailable);
    engine::EngineHost::prewarm_hardware(engine_host);
    inference::attach_engine(engine);
    inference::attach_engine_host(engine_host);

    providers = std::make_shared<providers::ProviderRegistry>();
    auto local = engine_host->provider();
    providers->register_provider(local);
    warmer = std::make_shared<engine::Warmer>(engine_host, local, engine_db);
    const fs::path active = root / "models" / "active";
    embedding = engine::EmbeddingEngine::create(engine_program.program,
                                                active / (std::string(engine::embedding_model_id) + ".gguf"),
                                                std::string(engine::embedding_model_id));
    rerank = engine::RerankEngine::create(engine_program.program, active / (std::string(engine::rerank_model_id) + ".gguf"),
                                          std::string(engine::rerank_model_id));
    network = network::NetworkService::create(store);
    secrets = secrets::migrating_store();

    attachments_dir = root / "attachments";
    if (data_dir) log_dir = root / "logs";
    start_idle_unload();
}

ChatApp::~ChatApp() {
    shutdown();
    if (idle_thread_.joinable()) idle_thread_.join();
}

void ChatApp::start_idle_unload() {
    auto idle = idle_unload_;
    auto host = engine_host;
    auto db = engine_db;
    try {
        idle_thread_ = std::thread([idle, host, db] {
            thread_name::set_current("tolvar-idle-unload");
            std::unique_lock lock(idle->mutex);
            while (!idle->wake.wait_for(lock, idle_unload_check, [&] { return idle->stopping; })) {
                lock.unlock();
                auto minutes = db->with_conn(
                    [](db::Connection& conn) { return settings::SettingsStore(conn).idle_unload_minutes(); });
                // No chat service runs replies here yet; work in progress holds the engine.
                if (minutes) (void)host->unload_if_idle(*minutes, [] { return false; });
                lock.lock();
            }
        });
    } catch (const std::system_error&) {
        app_log::write(app_log::Category::Engine, "engine: the idle-unload thread could not start");
    }
}

bool ChatApp::stop_engine() { return engine_host->unload_within(engine_unload_limit); }

void ChatApp::release_for_wipe() {
    engine_host->set_erasing(true);
    (void)engine_host->unload_within(engine_unload_limit);
    stop_companions();
}

void ChatApp::stop_companions() {
    if (embedding) (void)embedding->supervisor->stop(engine_unload_limit);
    if (rerank) (void)rerank->supervisor->stop(engine_unload_limit);
}

void ChatApp::reopen_after_wipe() { engine_host->set_erasing(false); }

void ChatApp::finish_start_up(const std::optional<fs::path>& data_dir, startup::Store& store_state) {
    bool open = store_state.db->with_conn([](db::Connection&) -> Result<bool> { return true; }).value_or(false);
    if (!open || !data_dir) return;
    auto conn = open_second_connection(*data_dir);
    if (conn) {
        engine_db->replace(std::move(*conn));
    } else {
        (void)engine_db->release();
    }
}

void ChatApp::shutdown() {
    std::call_once(shutdown_once_, [this] {
        // The engine child must not outlive the app, and a stuck stop must
        // not hold the exit: the stop has its own limit, the step a budget.
        {
            std::lock_guard lock(idle_unload_->mutex);
            idle_unload_->stopping = true;
        }
        idle_unload_->wake.notify_all();
        auto host = engine_host;
        auto supervisor = engine;
        if (host) {
            const bool finished =
                shell::bounded_call("tolvar-engine-stop", engine_stop_budget, [host] { host->unload(); });
            // A start that holds the host past the budget: end the child all the same.
            if (!finished && supervisor)
                (void)supervisor->stop(engine_unload_limit);
        }
        stop_companions();
        // Nothing may reach the engine through the inference module any more.
        inference::detach_engine_host();
        (void)engine_db->release();
    });
}

}  // namespace tolvar::chat_app
