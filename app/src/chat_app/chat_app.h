// ChatApp: the holder of the app's long-lived services, built once before
// the store opens, finished by each start-up job and stopped in a fixed
// order at exit. Also the bounded helpers that run work which may hang (a
// join at quit, an erase step) on threads of their own within a budget.
//
// One rule: nothing here waits without a limit at exit; a step that
// overruns is logged and left running with its own shared handles.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_lock/app_lock.h"
#include "chat_app/auto_load.h"
#include "chat_app/link_reconnect.h"
#include "commands/engine.h"
#include "commands/link.h"
#include "ipc/channel.h"
#include "chat/service/service.h"
#include "crash/note.h"
#include "local_api/server.h"
#include "tools/folder_grant.h"
#include "tools/mcp/service.h"
#include "db/chat_db.h"
#include "egress/interfaces.h"
#include "engine/embedding.h"
#include "engine/host.h"
#include "engine/supervisor.h"
#include "engine/warm.h"
#include "images/service.h"
#include "models/downloads_hub.h"
#include "models/hub_client.h"
#include "models/memory_search.h"
#include "models/service/service.h"
#include "network/service.h"
#include "openapi/service.h"
#include "providers/cloud/manager.h"
#include "providers/registry.h"
#include "secrets/store.h"
#include "shell/bounded.h"
#include "speech/model_store.h"
#include "speech/service.h"
#include "startup/state.h"
#include "webhook/service.h"
#include "support/service.h"
#include "update/check.h"
#include "update/install.h"

namespace tolvar::ocr::model_store {
class OcrModelStore;
}

namespace tolvar::chat_app {

struct EngineProgram {
    std::filesystem::path program;  // "tolvar-engine" when none was found
    std::optional<std::string> missing;
    std::optional<std::string> diagnostics;
};

inline constexpr std::string_view engine_missing_text =
    "Tolvar's engine is missing from this install. Reinstall Tolvar to fix it.";
inline constexpr std::string_view no_data_folder_text =
    "the app's data folder could not be opened, so no model can be loaded";

EngineProgram find_engine_program();
std::string engine_binary_path();

// Budgets of the exit steps.
inline constexpr std::chrono::milliseconds engine_stop_budget{5'000};
// How long stopping the engine on request may wait for a model start.
inline constexpr std::chrono::milliseconds engine_unload_limit{2'000};
// How often the idle-unload thread asks whether the engine sat idle.
inline constexpr std::chrono::seconds idle_unload_check{30};

// A named step on the thread "tolvar-erase-{name}" within budget: the value,
// or none when it overran (left running) or could not start.
template <class F>
auto bounded_call(const std::string& name, std::chrono::milliseconds budget, F work)
    -> std::optional<std::invoke_result_t<F>>;

struct BoundedStep {
    std::string name;
    std::function<void()> work;
};
// The steps in parallel under one shared budget; the outcome is logged.
// Answers how many steps did not end in the budget (left running).
std::size_t bounded_group(std::vector<BoundedStep> steps, std::chrono::milliseconds budget);

// How the log lines of the bounded helpers are written (app log, and
// standard error when `to_stderr`).
void erase_line(const std::string& text, bool to_stderr);

class ChatApp {
public:
    // data_dir absent: the data folder could not be opened.
    ChatApp(std::optional<std::filesystem::path> data_dir, std::shared_ptr<startup::Store> store);
    ~ChatApp();

    // replies_marked: the start-up checks marked the replies the last exit
    // cut off, so they are not looked for again.
    void finish_start_up(const std::optional<std::filesystem::path>& data_dir, startup::Store& store,
                         bool replies_marked);
    void shutdown();
    // Stops the chat engine within engine_unload_limit, even while a start holds it.
    bool stop_engine();

    std::filesystem::path attachments_dir;
    std::optional<std::filesystem::path> log_dir;
    std::shared_ptr<startup::Store> store_cell;
    db::SharedChatDb store;
    // A connection of the engine's own, so its settings reads never wait on
    // the writer.
    db::SharedChatDb engine_db = std::make_shared<db::ChatDb>();
    EngineProgram engine_program;
    std::optional<std::string> engine_unavailable;
    std::shared_ptr<engine::EngineSupervisor> engine;
    std::shared_ptr<engine::EngineHost> engine_host;
    // The pages following the engine, fed by the observer registered with
    // the chat supervisor when the app is built.
    std::shared_ptr<commands::engine_commands::EngineListeners> engine_listeners =
        std::make_shared<commands::engine_commands::EngineListeners>();
    // Meaning search: started on demand, stopped at exit and erase.
    std::shared_ptr<engine::EmbeddingEngine> embedding;
    std::shared_ptr<engine::RerankEngine> rerank;
    std::shared_ptr<providers::ProviderRegistry> providers;
    // The chat servers the person runs, registered in `providers`.
    std::shared_ptr<providers::cloud::Manager> servers;
    // The chat turn: replies run on this device through the engine host.
    std::shared_ptr<chat::service::ChatService> chat;
    // Warm-ups, the waiting messages' flushes and the background replies' pages.
    std::shared_ptr<AutoLoad> auto_load;
    std::shared_ptr<network::NetworkService> network;
    // The device link: this computer's models for the person's other
    // devices, and the computers this one uses. The chat reaches paired
    // computers through it.
    std::shared_ptr<tolvar::link::service::LinkService> link;
    std::shared_ptr<commands::link_commands::Switches> link_switches =
        std::make_shared<commands::link_commands::Switches>();
    // After a network change or a wake-up, the paired computers are dialled again.
    void link_network_changed();
    // The listener of other devices' syncs, handed to the link before
    // serving resumes (the sync commands' own, set when the app is made).
    std::shared_ptr<tolvar::link::endpoint::SyncListener> sync_listener;
    // Started once serving has resumed: the sessions missed while the app was closed.
    std::function<void()> sync_catch_up;
    std::shared_ptr<egress::Transport> transport;
    // The reading model's language data file (download and presence).
    std::shared_ptr<ocr::model_store::OcrModelStore> ocr_models;
    // Crash notes leave through it, one at a time and none after one arrived.
    std::shared_ptr<tolvar::crash_report::CrashReport> crash_report;
    // Support messages leave through it, one send at a time.
    std::shared_ptr<support::SupportService> support;
    std::shared_ptr<update_check::UpdateCheck> update_check;
    std::shared_ptr<update_install::UpdateInstall> update_install;
    // The package a look-up found, kept in memory until an install or a
    // later look-up replaces it.
    void remember_update_offer(std::optional<update_check::UpdatePackage> offer);
    std::optional<update_check::UpdatePackage> update_offer();
    std::optional<update_check::UpdatePackage> take_update_offer();
    std::shared_ptr<models::HubClient> hub;
    // Every model command borrows it; it is handed the downloads hub below.
    std::shared_ptr<models::ModelsService> models;
    // The one downloads hub; dropped (its download paused, files kept) at quit.
    std::shared_ptr<models::DownloadsHub> downloads;
    // Meaning vectors for memories and passages, made by its "memory-index" thread.
    std::shared_ptr<models::memory_search::MemorySearchService> memory_search;
    secrets::SharedSecretStore secrets;
    // The tool servers the person added; their tools live in the chat's registry.
    std::shared_ptr<tools::mcp::McpService> mcp;
    // Imported APIs: their tools in the chat's registry, loaded once the store opens.
    std::shared_ptr<openapi::ApiService> apis;
    // The process-wide webhook sender (webhook::install), on the writer connection.
    std::shared_ptr<webhook::WebhookService> webhooks;
    // Dictation and transcription on this computer, and its Whisper models;
    // present only when the data folder opened.
    std::shared_ptr<speech::model_store::SpeechModels> speech_models;
    std::shared_ptr<speech::SpeechService> speech;
    // Present only when the picture program was found at start and the data folder opened.
    std::shared_ptr<images::service::Images> pictures;

    std::mutex app_lock_mutex;
    std::shared_ptr<app_lock::AppLockState> app_lock;

    // The local API server while it runs; started and stopped by apply_local_server.
    std::mutex local_api_mutex;
    std::unique_ptr<local_api::LocalApiControl> local_api;
    std::shared_ptr<tools::FolderGrant> folder_grant = tools::FolderGrant::shared();
    // Once per run: set by the first automatic update look-up, or when
    // onboarding finishes (no look-up in the run that finished it).
    std::atomic<bool> update_checked{false};
    // The engine host's erasing mark, raised by release_for_wipe: while it
    // is up no engine starts and the local server refuses to start.
    bool erasing() const { return engine_host->erasing(); }
    std::atomic<bool> wipe_released{false};

    // The current engine view first; the page is kept only when it took it.
    void listen_engine(const ipc::Channel& channel);

    // Starts, moves or stops the local API server to match.
    Result<> apply_local_server(bool enabled, std::uint16_t port);
    // What local_api_status answers; `configured` is the set port.
    local_api::LocalApiReport local_api_report(std::uint16_t configured);
    // The ids of the configured cloud providers.
    Result<std::vector<std::string>> provider_ids(db::Connection& conn);
    // Raises the erasing mark and stops every service that holds the data
    // folder, each step on its own thread within its budget; answers how
    // many steps were left behind.
    std::size_t release_for_wipe();
    // Before the start-up runs again after an erase (or a failed one whose
    // services were released).
    void reopen_after_wipe();

private:
    void start_pictures(const std::optional<std::filesystem::path>& data_dir);
    void start_idle_unload();
    // The tool registry, the marks and the note store; open log rows of the last run ended.
    void start_tools();
    void upgrade_and_load_servers(db::ChatDb& db);
    // The stored tool servers' tools, when the launch flag mcp_oauth is on.
    void load_tool_servers();
    void stop_companions();
    // The link's name from the opened store, serving resumed, the reconnect watch.
    void start_link();
    // True when the indexer thread ended within the limit and was joined.
    bool stop_memory_index(std::chrono::milliseconds limit);

    std::once_flag shutdown_once_;
    std::mutex update_offer_mutex_;
    std::optional<update_check::UpdatePackage> update_offer_;
    struct IdleUnload {
        std::mutex mutex;
        std::condition_variable wake;
        bool stopping = false;
    };
    std::shared_ptr<IdleUnload> idle_unload_ = std::make_shared<IdleUnload>();
    std::thread idle_thread_;
    std::mutex memory_index_mutex_;
    std::thread memory_index_;
    bool memory_index_spawned_ = false;
    std::mutex link_reconnect_mutex_;
    std::unique_ptr<LinkReconnect> link_reconnect_;
};

// ---------------------------------------------------------------------------

template <class F>
auto bounded_call(const std::string& name, std::chrono::milliseconds budget, F work)
    -> std::optional<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    erase_line("Erase step \"" + name + "\" started.", true);
    const auto start = std::chrono::steady_clock::now();
    auto slot = std::make_shared<std::optional<R>>();
    auto outcome = shell::run_bounded("tolvar-erase-" + name, budget, [slot, work = std::move(work)]() mutable {
        slot->emplace(work());
    });
    using shell::BoundedOutcome;
    if (outcome == BoundedOutcome::not_started) {
        erase_line("Erase step \"" + name + "\" could not start.", true);
        return std::nullopt;
    }
    if (outcome == BoundedOutcome::overran) {
        erase_line("Erase step \"" + name + "\" did not end in " + std::to_string(budget.count()) +
                       " ms and was left behind.",
                   true);
        return std::nullopt;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    erase_line("Erase step \"" + name + "\" ended after " + std::to_string(ms) + " ms.", true);
    return std::move(*slot);
}

}  // namespace tolvar::chat_app
