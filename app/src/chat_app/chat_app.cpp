#include "chat_app/chat_app.h"

#include "install/installer.h"
#include "network/deployment.h"

#include "answer/answer.h"
#include "chat/service/worker.h"
#include "providers/cloud/upgrade.h"
#include "providers/cloud/worker.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "app_log.h"
#include "at_rest/at_rest.h"
#include "chat/service/worker.h"
#include "commands/app.h"
#include "commands/downloads.h"
#include "commands/knowledge.h"
#include "egress/direct.h"
#include "egress/gated.h"
#include "engine/locator.h"
#include "inference/data_paths.h"
#include "inference/qualified_model.h"
#include "launch_flags.h"
#include "memory/forget_worker.h"
#include "ocr/model_store.h"
#include "ocr/ocr.h"
#include "utf8.h"
#include "models/tool_marks.h"
#include "launch_flags.h"
#include "tools/action_log.h"
#include "tools/builtin.h"
#include "tools/folder_tools.h"
#include "tools/web_tools.h"
#include "failure_injection.h"
#include "schema/open.h"
#include "settings/store.h"
#include "settings/view.h"
#include "shell/network_meter.h"
#include "startup/sync_triggers.h"
#include "thread_name.h"
#include "core_backend.h"
#include "sync_keys.h"
#include "device_link/store.h"

namespace tolvar::chat_app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view erasing_text = "Tolvar is erasing everything on this device.";
constexpr std::chrono::milliseconds wipe_engine_budget{2'000};
constexpr std::chrono::milliseconds wipe_group_budget{5'000};
// The erase allows the device link this long to close its port.
constexpr std::chrono::milliseconds link_wipe_limit{2'000};
constexpr std::chrono::milliseconds wipe_replies_budget{4'000};
constexpr std::chrono::milliseconds memory_index_quit_limit{5'000};
constexpr std::chrono::milliseconds forget_cleanup_quit_limit{3'000};
constexpr std::chrono::milliseconds memory_index_wipe_limit{1'000};
constexpr std::chrono::milliseconds wipe_search_again_budget{2'000};
}  // namespace

EngineProgram find_engine_program() {
    auto locator = engine::EngineLocator::standard();
    if (auto program = locator.first_executable()) return {*program, std::nullopt, std::nullopt};
    engine::LocateError error{engine::LocateError::NotFound{locator.candidates()}};
    return {"tolvar-engine", std::string(engine_missing_text), error.diagnostics()};
}

// The picture program is looked for once per run; without it no picture
// file is offered and no picture service is built.
void ChatApp::start_pictures(const std::optional<fs::path>& data_dir) {
    std::optional<fs::path> app_folder;
    std::error_code ec;
    if (fs::path self = fs::read_symlink("/proc/self/exe", ec); !ec) app_folder = self.parent_path();
    std::optional<fs::path> engine_folder;
    if (!engine_program.missing) engine_folder = engine_program.program.parent_path();
    auto program = images::engine::discover_binary(images::engine::override_from_environment(), app_folder, engine_folder);
    images::catalogue::set_engine_present(program.has_value());
    if (!program || !data_dir) return;
    auto models = images::catalogue::picture_models();
#ifdef TOLVAR_TEST_HOOKS
    // Test builds: TOLVAR_TEST_PICTURE_MODEL names a stand-in model of one
    // file the test put at models/active/{name}.gguf, so pictures can be made
    // with a stand-in program while no real model is pinned.
    if (const char* name = std::getenv("TOLVAR_TEST_PICTURE_MODEL"); name && *name) {
        images::catalogue::PictureFile file;
        file.download_id = std::string(name);
        file.file_name = "test-diffusion.gguf";
        std::error_code size_error;
        file.size = fs::file_size(*data_dir / "models" / "active" / (file.download_id + ".gguf"), size_error);
        if (!size_error) {
            images::catalogue::PictureModel model;
            model.id = model.name = std::string(name);
            model.files = {file};
            models = {model};
        }
    }
#endif
    pictures = std::make_shared<images::service::Images>(*data_dir, std::make_shared<images::service::SdEngine>(*program), models);
}

std::string engine_binary_path() { return utf8::lossy(find_engine_program().program.native()); }

void erase_line(const std::string& text, bool to_stderr) {
    app_log::write(app_log::Category::Engine, text);
    if (to_stderr) {
        fmt::print(stderr, "[erase] {}\n", text);
        std::fflush(stderr);
    }
}

std::size_t bounded_group(std::vector<BoundedStep> steps, std::chrono::milliseconds budget) {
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
        erase_line("Erase step \"" + step.name + "\" started.", true);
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
            erase_line("Erase step \"" + step.name + "\" could not start.", true);
        }
    }
    std::size_t seen = 0;
    std::unique_lock lock(arrivals->mutex);
    while (seen < started) {
        if (!arrivals->cv.wait_until(lock, deadline, [&] { return arrivals->names.size() > seen; })) break;
        while (seen < arrivals->names.size()) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            erase_line("Erase step \"" + arrivals->names[seen] + "\" ended after " + std::to_string(ms.count()) + " ms.",
                       true);
            ++seen;
        }
    }
    if (seen < started)
        erase_line("Erase: " + std::to_string(started - seen) +
                       " stop step(s) did not end in the budget and were left behind.",
                   false);
    return started - seen;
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

void ChatApp::remember_update_offer(std::optional<update_check::UpdatePackage> offer) {
    std::lock_guard lock(update_offer_mutex_);
    update_offer_ = std::move(offer);
}

std::optional<update_check::UpdatePackage> ChatApp::update_offer() {
    std::lock_guard lock(update_offer_mutex_);
    return update_offer_;
}

std::optional<update_check::UpdatePackage> ChatApp::take_update_offer() {
    std::lock_guard lock(update_offer_mutex_);
    return std::exchange(update_offer_, std::nullopt);
}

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
    // The receipts' verify command names this engine's own process.
    inference::attach_engine(engine);
    if (data_dir && engine_program.missing) engine_unavailable = engine_program.missing;
    start_pictures(data_dir);

    // Linux has no on-device system model, so the host gets none.
    engine_host = engine::EngineHost::create(engine, root, engine_db, engine_unavailable);
    if (engine_program.missing) engine_host->set_log_fallback(engine_program.diagnostics);
    // The supervisor takes listeners only before its first start.
    engine->add_listener(commands::engine_commands::EngineStateObserver(engine_host, store, engine_listeners));
    engine::EngineHost::prewarm_hardware(engine_host);
    inference::attach_engine_host(engine_host);

    network = network::NetworkService::create(store);
    // The one gated transport every sender is handed.
    transport = std::make_shared<egress::GatedTransport>(std::make_shared<egress::DirectTransport>(), network->gate(),
                                                         egress::system_lookup);
    ocr_models = std::make_shared<ocr::model_store::OcrModelStore>(root, transport);
    secrets = secrets::migrating_store();

    providers = std::make_shared<providers::ProviderRegistry>();
    auto local = engine_host->provider();
    providers->register_provider(local);
    servers = std::make_shared<providers::cloud::Manager>(providers, transport, secrets, network->ledger());
    const auto chat_paths = chat::service::ChatPaths::under(root);
    // Files of the data folder itself are never attached.
    auto attachments = std::make_shared<chat::Attachments>(chat_paths.attachments, root, ocr::page_reader(root));
    chat = std::make_shared<chat::service::ChatService>(store, engine_host, providers, std::move(attachments), chat_paths,
                                                        chat::service::CloudPair{servers, nullptr},
                                                        std::make_shared<chat::service::LocalReplyWorker>());
    chat->set_transport(transport);
    // The models this computer offers paired devices are the installed ones.
    auto link_backend = std::make_shared<tolvar::link::core_backend::CoreChatBackend>(
        chat, store,
        [host = engine_host] {
            std::vector<tolvar::link::wire::ModelInfo> out;
            for (const auto& m : host->installed())
                out.push_back({m.id, m.name, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
            return out;
        },
        [host = engine_host](std::string_view id) { return host->has_installed(id); });
    link = tolvar::link::service::LinkService::create(
        tolvar::link::service::app_config(root), device_link::DeviceStore(store),
        std::make_shared<tolvar::link::core_backend::CoreAudit>(network->gate()), std::move(link_backend));
    chat->set_remote(link);
    start_tools();
    mcp = std::make_shared<tools::mcp::McpService>(
        store, tools::mcp::McpClient(transport), secrets, network->ledger(),
        [weak = std::weak_ptr<chat::service::ChatService>(chat)](const std::function<void(tools::ToolRegistry&)>& change) {
            if (auto service = weak.lock()) service->change_tools(change);
        },
        "linux");
    load_tool_servers();
    apis = std::make_shared<openapi::ApiService>(
        store, transport, [weak = std::weak_ptr<chat::service::ChatService>(chat)](const auto& change) {
            if (auto service = weak.lock()) service->change_tools(change);
        });
    webhooks = std::make_shared<webhook::WebhookService>(store, transport, network->gate());
    webhook::install(webhooks);
    auto_load = AutoLoad::create(engine_host, local, engine_db, chat);
    const fs::path active = root / "models" / "active";
    embedding = engine::EmbeddingEngine::create(engine_program.program,
                                                active / (std::string(engine::embedding_model_id) + ".gguf"),
                                                std::string(engine::embedding_model_id));
    chat->set_embedder(embedding);
    rerank = engine::RerankEngine::create(engine_program.program, active / (std::string(engine::rerank_model_id) + ".gguf"),
                                          std::string(engine::rerank_model_id));
    chat->set_reranker(rerank);
    crash_report = std::make_shared<tolvar::crash_report::CrashReport>(transport);
    support = std::make_shared<support::SupportService>(store, transport, network->ledger());
    update_check = std::make_shared<update_check::UpdateCheck>(std::string(network::build_hosts.download_server), transport);
    update_install = std::make_shared<update_install::UpdateInstall>(
        transport, std::make_shared<install::TolvarInstaller>(), root / "updates", update_check::Platform::Linux);
    hub = std::make_shared<models::HubClient>(transport);
    downloads = std::make_shared<models::DownloadsHub>(root, transport);
    downloads->set_meter(shell::GioNetworkMeter::shared());
    // Pins of downloads left on disk are restored once, before anything lists them.
    (void)downloads->reload_pins();
    downloads->restore_wifi_waiting();
    // Registered with the hub itself, so a download that starts before any
    // page listens still keeps the computer awake.
    downloads->subscribe(std::make_shared<commands::downloads::KeepAwakeSink>());
    auto_load->attach_downloads(downloads);
    // The writer connection: the service's settings writes are the person's.
    models = std::make_shared<models::ModelsService>(engine_host, store, local);
    models->attach_downloads(downloads);
    memory_search = std::make_shared<models::memory_search::MemorySearchService>(
        embedding, root, store, [weak = std::weak_ptr<engine::EngineHost>(engine_host)] {
            auto host = weak.lock();
            return host ? host->hardware_now() : std::nullopt;
        });

    upgrade_and_load_servers(*store);

    attachments_dir = root / "attachments";
    if (data_dir) {
        log_dir = root / "logs";
        folder_grant->protect(*data_dir);
    }
    start_idle_unload();
}

void ChatApp::upgrade_and_load_servers(db::ChatDb& db) {
    // The upgrade first: a load before it would register keys it then deletes.
    // Neither result stops the start: a broken entry stays unregistered, and
    // an unfinished upgrade runs again at the next start.
    (void)providers::cloud::upgrade::run_on_start(db, secrets.get(), *providers, models->local_default_model());
    (void)db.with_conn([&](db::Connection& conn) { return servers->load(conn); });
}

ChatApp::~ChatApp() {
    shutdown();
    if (idle_thread_.joinable()) idle_thread_.join();
}

void ChatApp::start_idle_unload() {
    auto idle = idle_unload_;
    auto host = engine_host;
    auto db = engine_db;
    auto replies = chat;
    try {
        idle_thread_ = std::thread([idle, host, db, replies] {
            thread_name::set_current("tolvar-idle-unload");
            std::unique_lock lock(idle->mutex);
            while (!idle->wake.wait_for(lock, idle_unload_check, [&] { return idle->stopping; })) {
                lock.unlock();
                auto minutes = db->with_conn(
                    [](db::Connection& conn) { return settings::SettingsStore(conn).idle_unload_minutes(); });
                // A count that an unended answer left behind is repaired here
                // too; a running reply holds the engine.
                if (replies) answer::end_if_idle(*replies);
                auto busy = [&replies] { return replies && replies->any_reply_running(); };
                if (minutes) (void)host->unload_if_idle(*minutes, busy);
                lock.lock();
            }
        });
    } catch (const std::system_error&) {
        app_log::write(app_log::Category::Engine, "engine: the idle-unload thread could not start");
    }
}

void ChatApp::listen_engine(const ipc::Channel& channel) {
    (void)engine_listeners->add(channel, [host = engine_host] { return host->state_view().to_json(); });
}

bool ChatApp::stop_memory_index(std::chrono::milliseconds limit) {
    memory_search->request_shutdown();
    std::lock_guard lock(memory_index_mutex_);
    if (!memory_index_.joinable()) return false;
    if (memory_search->indexer_ended_within(limit)) {
        memory_index_.join();
        return true;
    }
    app_log::write(app_log::Category::Engine, "memory search: the indexer did not stop in time and was left running");
    memory_index_.detach();
    return false;
}

bool ChatApp::stop_engine() { return engine_host->unload_within(engine_unload_limit); }

void ChatApp::stop_companions() {
    if (embedding) (void)embedding->supervisor->stop(engine_unload_limit);
    if (rerank) (void)rerank->supervisor->stop(engine_unload_limit);
}

void ChatApp::finish_start_up(const std::optional<fs::path>& data_dir, startup::Store& store_state,
                              bool replies_marked) {
    bool open = store_state.db->with_conn([](db::Connection&) -> Result<bool> { return true; }).value_or(false);
    if (!open || !data_dir) return;
    // The gated transport reads the unmasked switch from its process-wide copy.
    (void)store_state.db->with_conn([](db::Connection& conn) { return settings::load_send_unmasked(conn); });
    auto conn = open_second_connection(*data_dir);
    if (conn) {
        engine_db->replace(std::move(*conn));
    } else {
        (void)engine_db->release();
    }
    // The servers again, now that the store is open (replacing the first run's).
    upgrade_and_load_servers(*store_state.db);
    load_tool_servers();
    // The imported APIs' tools; a failed list leaves them to the next start.
    if (auto loaded = apis->load(); !loaded)
        app_log::write(app_log::Category::Engine, "imported APIs: " + loaded.error().message());
    // Replies cut off by the last exit are marked failed before any send.
    if (auto recovered = chat->recover_interrupted(replies_marked); !recovered)
        chat::service::report_failure("mark the replies cut off at the last exit", recovered.error());
    // So are the tool calls a quit left waiting or running.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto ended = store_state.db->with_conn([&](db::Connection& conn) { return tools::action_log::end_interrupted(conn, now); });
    if (!ended) fmt::print(stderr, "tolvar: could not end the tool calls of the last run: {}\n", ended.error().message());
    // The local server follows its setting from the start on.
    auto server = store_state.db->with_conn([](db::Connection& c) { return settings::SettingsStore(c).local_server(); });
    if (server && server->enabled) {
        if (auto started = apply_local_server(true, server->port); !started)
            app_log::write(app_log::Category::Engine, "local API: " + started.error().message());
    }
    // Every start-up job warms the default model and sends what waited.
    auto_load->start_up();
    // Before any sync session reads it: a person key an earlier version kept
    // beside the settings goes into the secret store; a failure tries again
    // at the next start, and the key stays where it was until then.
    if (auto moved = link::sync_keys::move_stored_key(*store_state.db, *secrets); !moved)
        app_log::write(app_log::Category::Link, "The sync key could not be moved to the secret store: " + moved.error());
    start_link();
    // A build with another registry replaces every trigger of the last one.
    (void)startup::install_sync_triggers(*store_state.db);
    // A failed check leaves the vectors to the next start; indexing goes on.
    (void)memory_search->start_up_check();
    // Once per process; a later start (after an erase) re-reads the folders.
    commands::knowledge::spawn_watcher(store_state.db, embedding);
    std::lock_guard lock(memory_index_mutex_);
    // Once per process: after an erase the indexer waits for the next start.
    if (memory_index_spawned_) return;
    memory_index_spawned_ = true;
    if (memory_index_.joinable()) memory_index_.detach();
    try {
        memory_index_ = memory_search->spawn_indexer();
    } catch (const std::system_error&) {
        app_log::write(app_log::Category::Engine, "memory search: the indexer thread could not start");
    }
}

Result<> ChatApp::apply_local_server(bool enabled, std::uint16_t port) {
    if (enabled && erasing()) return std::unexpected(CoreError(errors::EngineFailure{std::string(erasing_text)}));
    std::lock_guard lock(local_api_mutex);
    if (local_api) {
        TRY(local_api->stop());
        local_api.reset();
    }
    failure_injection::gate_at("chat_app::apply_local_server::stopped");
    if (!enabled) return {};
    std::shared_ptr<app_lock::AppLockState> lock_state;
    {
        std::lock_guard guard(app_lock_mutex);
        lock_state = app_lock;
    }
    local_api::ServerState state{store, network->ledger(),
                                 std::make_shared<local_api::EngineBackend>(engine_host, providers, store), lock_state, port};
    auto started = local_api::LocalApiControl::start(port, std::move(state));
    if (!started) {
        // Kept, so the status names why nothing serves while the setting is on.
        local_api = local_api::LocalApiControl::failed(port, started.error().message());
        return std::unexpected(std::move(started).error());
    }
    local_api = std::move(*started);
    return {};
}

local_api::LocalApiReport ChatApp::local_api_report(std::uint16_t configured) {
    std::lock_guard lock(local_api_mutex);
    std::optional<local_api::Status> status;
    if (local_api) status = local_api->status();
    return local_api::report_of(status, configured);
}

Result<std::vector<std::string>> ChatApp::provider_ids(db::Connection& conn) {
    auto providers = TRY(settings::SettingsStore(conn).cloud_providers());
    std::vector<std::string> ids;
    for (const auto& provider : providers) ids.push_back(provider.id);
    // The tool servers' tokens go with the chat servers' keys.
    for (auto& id : TRY(tools::mcp::McpService::token_ids(conn))) ids.push_back(std::move(id));
    return ids;
}

void ChatApp::load_tool_servers() {
    if (!mcp || !launch_flags::is_on(launch_flags::LaunchFeature::mcp_oauth)) return;
    // Nothing connects: a server whose rows cannot be read stays unregistered.
    (void)mcp->load();
}

std::size_t ChatApp::release_for_wipe() {
    engine_host->set_erasing(true);
    link->set_erasing(true);
    wipe_released.store(true);
    // Every reply and compare stream is told to stop before the engine goes.
    chat->cancel_all();
    memory_search->request_shutdown();
    std::vector<BoundedStep> group;
    // The host unloads even while a model start holds it.
    group.push_back({"engine", [host = engine_host] {
                         failure_injection::pause_at("chat_app::release_for_wipe::engine");
                         (void)host->unload_within(wipe_engine_budget);
                     }});
    std::unique_ptr<local_api::LocalApiControl> control;
    {
        std::lock_guard lock(local_api_mutex);
        control = std::move(local_api);
    }
    auto taken = std::make_shared<std::unique_ptr<local_api::LocalApiControl>>(std::move(control));
    group.push_back({"local-api", [taken] { local_api::erase_step(std::move(*taken)); }});
    // An erase deletes every partial download; a quit only pauses them.
    group.push_back({"downloads", [hub = downloads] { (void)hub->cancel_all(); }});
    group.push_back({"search-servers", [this] { stop_companions(); }});
    // Dictation ends, its model is let go, and a speech model download stops writing.
    if (speech) {
        group.push_back({"speech", [service = speech, models = speech_models] {
                             service->cancel();
                             service->unload_recognizer();
                             if (!models) return;
                             for (const auto& row : models->transfers())
                                 if (row.state == "running" || row.state == "verifying") models->pause_download(row.model_id);
                         }});
    }
    // No folder event may write or start an embedding child during the
    // erase; the start-up after it starts the watcher again.
    group.push_back({"folder-watch", [] { commands::knowledge::stop_watcher(); }});
    // The link's port closes; a stop that overruns is left behind like any step.
    group.push_back({"device-link", [link = link] {
                         if (!link->shutdown_within(link_wipe_limit))
                             erase_line("The device link did not stop in time.", true);
                     }});
    std::size_t behind = bounded_group(std::move(group), wipe_group_budget);
    // A reply thread still running could write into the folder being erased.
    auto replies =
        bounded_call("replies", wipe_replies_budget, [service = chat] { return service->join_replies_for_wipe(); });
    behind += replies ? *replies : 1;
    // The indexer may have started a search server again while it ran.
    if (stop_memory_index(memory_index_wipe_limit) &&
        !bounded_call("search-servers-again", wipe_search_again_budget, [this] {
            stop_companions();
            return true;
        }))
        erase_line("The search servers did not stop again in time.", true);
    app_log::release();
    (void)engine_db->release();
    return behind;
}

void ChatApp::start_link() {
    link->reload_name();
    if (sync_listener) link->set_sync_listener(sync_listener);
    // Serving comes back as the switch was left; a failure waits for the next start.
    try {
        std::thread([link = link, catch_up = sync_catch_up] {
            thread_name::set_current("tolvar-link-resume");
            if (auto resumed = link->resume(); !resumed)
                app_log::write(app_log::Category::Link, "The device link could not start: " + resumed.error().text());
            // Whatever resume answered: the catch-up dials out on its own endpoint if need be.
            if (catch_up) catch_up();
        }).detach();
    } catch (const std::system_error&) {
        app_log::write(app_log::Category::Link, "The device link could not start: no thread");
    }
    std::lock_guard lock(link_reconnect_mutex_);
    if (!link_reconnect_) link_reconnect_ = LinkReconnect::start(link);
}

void ChatApp::link_network_changed() {
    std::lock_guard lock(link_reconnect_mutex_);
    if (link_reconnect_) link_reconnect_->nudge();
}

void ChatApp::reopen_after_wipe() {
    if (log_dir) app_log::install(*log_dir);
    link->set_erasing(false);
    engine_host->set_erasing(false);
    wipe_released.store(false);
    // The erased chat servers' keys must not stay in memory until the app quits.
    providers::unregister_cloud_providers(*providers);
    // The indexer starts again only with the next start of the app.
    memory_search->reset();
    // Replies work on the store the start-up opens next.
    chat->reopen();
    if (mcp) mcp->unload_all();
    // The erased store has no APIs; the next start-up loads what it holds.
    apis->unload_all();
}

void ChatApp::shutdown() {
    std::call_once(shutdown_once_, [this] {
        // Nothing is told to webhooks once the app is quitting.
        webhook::install(nullptr);
        // The microphone is closed before anything else stops.
        if (speech) speech->cancel();
        // The engine child must not outlive the app, and a stuck stop must
        // not hold the exit: the stop has its own limit, the step a budget.
        {
            std::lock_guard lock(idle_unload_->mutex);
            idle_unload_->stopping = true;
        }
        idle_unload_->wake.notify_all();
        {
            std::lock_guard lock(local_api_mutex);
            if (local_api) (void)local_api->stop();
            local_api.reset();
        }
        // A Forget's clean-up stops at its next step (VACUUM waiting for the
        // replies included); the next start finishes it.
        if (memory::ask_cleanups_to_stop() > 0)
            chat::service::log_line("a Forget's clean-up stops for the quit; the next start finishes it");
        if (!memory::stop_cleanups(forget_cleanup_quit_limit))
            chat::service::log_line("a Forget's clean-up did not stop at quit");
        // Replies end first (each within the service's own 3 s budget), so
        // none streams into an engine that is stopping.
        if (chat) {
            if (auto behind = chat->shutdown_bounded(); behind > 0)
                chat::service::log_line(std::to_string(behind) + " reply thread(s) did not end at quit");
        }
        stop_memory_index(memory_index_quit_limit);
        commands::knowledge::stop_watcher();
        {
            std::lock_guard lock(link_reconnect_mutex_);
            link_reconnect_.reset();
        }
        if (link) link->stop();
        // Chat-server requests still out end before the statics they use.
        if (!providers::cloud::shutdown_workers())
            chat::service::log_line("a chat-server request did not end at quit");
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
        downloads.reset();
        // Nothing may reach the engine through the inference module any more.
        inference::detach_engine_host();
        (void)engine_db->release();
    });
}

void ChatApp::start_tools() {
    chat->change_tools([&](tools::ToolRegistry& registry) {
        registry = tools::ToolRegistry::with_builtins();
        auto [list, read] = tools::folder_tools(folder_grant);
        (void)registry.register_tool(std::move(list));
        (void)registry.register_tool(std::move(read));
        // The web tools exist only in builds with web search; a turn offers
        // them only while the person has it on (ToolRegistry::for_turn).
        if (launch_flags::is_on(launch_flags::LaunchFeature::web_search))
            registry = tools::with_web_tools(registry, transport);
    });
    tools::set_note_db(store);
    auto marks = models::process_marks();
#ifdef TOLVAR_TEST_HOOKS
    if (auto ms = failure_injection::millis_from_env("TOLVAR_TOOL_APPROVAL_MS", 0); ms > 0)
        chat->set_approval_wait(std::chrono::milliseconds(ms));
#endif
    chat->set_tool_marks(std::make_shared<models::MeasuredMarks>(std::move(marks)));
}

}  // namespace tolvar::chat_app
