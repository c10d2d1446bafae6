#include "shell/entry.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/core.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "app_log.h"
#include "chat_app/chat_app.h"
#include "commands/link.h"
#include "commands/backup.h"
#include "commands/model_load.h"
#include "commands/knowledge.h"
#include "commands/app.h"
#include "commands/app_lock.h"
#include "commands/local_api.h"
#include "commands/downloads.h"
#include "commands/network.h"
#include "commands/ask.h"
#include "commands/memory_export.h"
#include "commands/memory_import.h"
#include "commands/servers.h"
#include "commands/mcp.h"
#include "commands/crash_note.h"
#include "commands/support.h"
#include "commands/update.h"
#include "commands/feedback.h"
#include "commands/engine.h"
#include "commands/agent.h"
#include "commands/chat.h"
#include "commands/compare.h"
#include "commands/threads.h"
#include "commands/assistants.h"
#include "commands/images.h"
#include "commands/api.h"
#include "commands/skills.h"
#include "commands/webhooks.h"
#include "commands/interview.h"
#include "commands/logs.h"
#include "commands/ledger.h"
#include "commands/schedules.h"
#include "commands/people.h"
#include "commands/memory.h"
#include "commands/memory_search.h"
#include "commands/models.h"
#include "commands/pickers.h"
#include "commands/tools.h"
#include "commands/settings.h"
#include "crash/report.h"
#include "commands/capture.h"
#include "commands/speech.h"
#include "commands/sync.h"
#include "sync_link/app_sync.h"
#include "download_keepalive/keepalive.h"
#include "engine/parent_death.h"
#include "idle_unload/heat_state.h"
#include "inference/qualified_model.h"
#include "ipc/headless_transport.h"
#include "ipc/host.h"
#include "ipc/webkit_bridge.h"
#include "launch_flags.h"
#include "quick_ask/commands.h"
#include "quick_capture/capture.h"
#include "settings/store.h"
#include "startup/orchestration.h"
#include "startup/placement.h"
#include "startup/single_instance.h"
#include "shell/allocator.h"
#include "shell/focus.h"
#include "shell/global_shortcut.h"
#include "shell/main_queue.h"
#include "shell/models_watch.h"
#include "shell/plugins.h"
#include "shell/rendering.h"
#include "shell/runtime.h"
#include "shell/sleep_watch.h"
#include "shell/web_view.h"
#include "shell/window_state.h"
#include "speech/output.h"
#include "startup_smoke/smoke.h"
#include "thread_name.h"
#include "tray/tray.h"

namespace tolvar::shell {
namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;
// If the loop cannot end the app this long after a signal, the termination
// thread ends the process itself.
constexpr auto exit_delivery_budget = std::chrono::seconds(3);

// Keeps the commit in the program file as one unbroken text.
extern "C" const char tolvar_commit_marker[] = "tolvar-commit=" TOLVAR_COMMIT;

std::optional<context::AppContext> built_context;

// The command host (the application handle of every command) and the
// headless transport, for the life of the process.
std::unique_ptr<ipc::Host> host;
std::unique_ptr<ipc::HeadlessTransport> headless;
std::unique_ptr<SleepWatch> sleep_watch;

// The ChatApp stop at exit: the engine stop inside has its own budget.
constexpr auto services_shutdown_budget = std::chrono::seconds(8);
constexpr auto keepalive_stop_budget = std::chrono::seconds(1);
// The web view's processes take tens of milliseconds to end once told.
constexpr auto own_processes_budget = std::chrono::seconds(5);

void* build_context(void*) {
    thread_name::set_current("tolvar-context");
    auto built = context::build();
    if (!built) {
        fmt::print(stderr, "creating the application context failed: {}\n", built.error().message());
        std::fflush(stderr);
        std::_Exit(101);
    }
    built_context.emplace(std::move(*built));
    return nullptr;
}

void build_context_on_big_stack() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_stack_bytes);
    pthread_t thread;
    if (pthread_create(&thread, &attr, build_context, nullptr) != 0) {
        app_log::panic("unable to create thread with 8MiB stack");
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
}

void start_termination_watch() {
    std::thread([] {
        thread_name::set_current("tolvar-termination");
        while (!engine::parent_death::shutdown_requested.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        mark_clean_exit();
        request_exit(0);
        std::this_thread::sleep_for(exit_delivery_budget);
        fmt::print(stderr, "[exit] the event loop did not end in time; ending the process\n");
        std::fflush(nullptr);
        await_own_processes(own_processes_budget);
        _exit(0);
    }).detach();
}

std::unique_ptr<ipc::Host> build_host() {
    ipc::BodyRegistry bodies;
    commands::register_app_commands(bodies);
    startup::register_startup_commands(bodies);
    commands::settings::register_settings_commands(bodies);
    commands::settings::register_erase_commands(bodies);
    commands::app_lock::register_app_lock_commands(bodies);
    commands::local_api::register_local_api_commands(bodies);
    commands::logs::register_log_commands(bodies);
    commands::pickers::register_picker_commands(bodies);
    commands::tools_commands::register_tool_commands(bodies);
    commands::models::register_model_commands(bodies);
    commands::models::register_hub_commands(bodies);
    commands::engine_commands::register_engine_commands(bodies);
    commands::downloads::register_download_commands(bodies);
    commands::network_commands::register_network_commands(bodies);
    commands::link_commands::register_link_commands(bodies);
    commands::memory_export::register_memory_export_commands(bodies);
    commands::memory_import::register_memory_import_commands(bodies);
    commands::backup::register_backup_commands(bodies);
    commands::servers::register_server_commands(bodies);
    commands::mcp::register_mcp_commands(bodies);
    commands::ask::register_ask_commands(bodies);
    commands::crash_note::register_crash_note_commands(bodies);
    commands::update::register_update_commands(bodies);
    commands::support::register_support_commands(bodies);
    commands::feedback::register_feedback_commands(bodies);
    commands::memory_search::register_memory_search_commands(bodies);
    commands::knowledge::register_knowledge_commands(bodies);
    commands::memory::register_memory_commands(bodies);
    commands::chat::register_chat_turn_commands(bodies);
    commands::agent::register_agent_commands(bodies);
    commands::chat::register_chat_compare_commands(bodies);
    commands::chat::register_thread_commands(bodies);
    commands::chat::register_commitment_suggestion_commands(bodies);
    commands::chat::register_remember_commands(bodies);
    commands::chat::register_attachment_commands(bodies);
    commands::capture::register_capture_commands(bodies);
    commands::speech_commands::register_speech_commands(bodies);
    commands::chat::register_preset_commands(bodies);
    commands::assistants::register_assistant_commands(bodies);
    commands::images::register_image_commands(bodies);
    commands::skills::register_skill_commands(bodies);
    commands::webhooks::register_webhook_commands(bodies);
    commands::api::register_api_commands(bodies);
    commands::interview::register_interview_commands(bodies);
    commands::ledger::register_ledger_commands(bodies);
    commands::ledger::register_calendar_commands(bodies);
    commands::sync::register_sync_commands(bodies);
    commands::schedules::register_schedule_commands(bodies);
    commands::people::register_people_commands(bodies);
    commands::model_load::register_model_load_commands(bodies);
    startup_smoke::register_smoke_commands(bodies);
    speech::register_speech_output_commands(bodies);
    idle_unload::register_heat_state_command(bodies);
    quick_capture::register_quick_capture_commands(bodies);
    quick_ask::register_quick_ask_commands(bodies);
    return std::make_unique<ipc::Host>(std::move(bodies));
}

// The app-level commands' hooks over the services that exist.
void wire_app_services(ipc::Host& app) {
    auto services = std::make_shared<commands::AppServices>();
    services->launch_flags_snapshot = [] {
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& [name, on] : launch_flags::snapshot()) out.emplace_back(name, on);
        return out;
    };
    services->starting_engine_outcome = [](const std::filesystem::path& dir) {
        return startup::starting_engine_outcome(dir);
    };
    services->data_id = [](db::Connection& conn) { return settings::SettingsStore(conn).data_id(); };
    services->model_state = [] { return static_cast<commands::ModelState>(inference::model_state()); };
    services->run_model_selection = [](const std::filesystem::path& dir,
                                       const std::string& source) -> Result<commands::VerifiedModelFile> {
        const auto paths = inference::DataPaths::under(dir);
        auto stored = TRY(inference::select_qualified_model(source, paths, inference::expected_digest(dir)));
        // The stored copy becomes the model that reads memories.
        (void)inference::reconnect_stored_model(paths.model);
        return commands::VerifiedModelFile{stored.name, stored.sha256};
    };
    ipc::Host* h = &app;
    services->engine_check = [h](const std::filesystem::path& dir) {
        auto chat = h->states().get<chat_app::ChatApp>();
        return commands::models::startup_model_outcome(dir, chat ? chat->models : nullptr);
    };
    services->engine_pid = [h]() -> std::optional<std::int64_t> {
        auto chat = h->states().get<chat_app::ChatApp>();
        if (!chat || !chat->engine) return std::nullopt;
        auto pid = inference::engine_pid();
        if (!pid) return std::nullopt;
        return static_cast<std::int64_t>(*pid);
    };
    app.states().manage(services);
    app.states().manage(sync_link::make_sync_link(app));
}

#if TOLVAR_TEST_HOOKS
// Tests stand for network-consent questions nobody has answered yet:
// TOLVAR_TEST_CONSENT_QUESTIONS=N asks N, each on a thread of its own.
void ask_test_questions(ipc::Host& app) {
    const char* count = std::getenv("TOLVAR_TEST_CONSENT_QUESTIONS");
    auto services = app.states().get<chat_app::ChatApp>();
    if (!count || !services || !services->network) return;
    for (int i = 0, n = std::atoi(count); i < n; ++i) {
        std::thread([broker = services->network->broker(), i] {
            network::ConsentQuestion question;
            question.host = fmt::format("question-{}.example", i);
            question.exact_text = fmt::format("test question {}", i);
            (void)broker->ask(question, nullptr);
        }).detach();
    }
}
#endif

// A second launch hands over to the running instance, whose focus watch
// brings its window forward, and ends before it opens a window or a store.
bool hand_over_to_running_instance() {
    auto folder = startup::resolve_data_folder();
    if (!folder) return false;
    auto attempt = startup::single_instance::acquire_for_startup(*folder);
    if (!std::holds_alternative<startup::single_instance::HeldElsewhere>(attempt)) return false;
    startup::single_instance::request_focus(*folder);
    fmt::print("tolvar: already running; its window was brought forward\n");
    std::fflush(stdout);
    return true;
}

// The resumed event, on the main thread. Past the throttle it nudges the
// downloads a sleep paused, on a thread of its own so a slow network check
// never holds the loop, and has the device link dial its computers again.
void on_resumed() {
    if (!note_resumed(std::chrono::steady_clock::now()) || !host) return;
    auto chat = host->states().get<chat_app::ChatApp>();
    if (chat) chat->link_network_changed();
    if (!chat || !chat->downloads) return;
    try {
        std::thread([downloads = chat->downloads] {
            thread_name::set_current("tolvar-download-resume");
            if (!downloads->is_metered() && downloads->is_online()) downloads->resume_after_network_loss();
        }).detach();
    } catch (const std::system_error&) {
        // No thread, no nudge: the network watcher still resumes them later.
    }
}

// The setup hook: runs once on the main thread when the loop is ready.
gboolean setup(gpointer) {
#if TOLVAR_TEST_HOOKS
    if (startup_timing()) timing_mark("tolvar-startup", "setup-started", now_epoch_ms());
#endif
    // The plugins are initialised first, in their order.
    if (auto ready = plugins::initialise(); !ready)
        app_log::panic(fmt::format("a plugin could not be set up: {}", ready.error().message()));
    std::string line = banner();
    fmt::print("{}\n", line);
    std::fflush(stdout);
    start_termination_watch();
    auto& rt = runtime();

    auto folder = startup::resolve_data_folder();
    if (!folder) fmt::print(stderr, "tolvar: could not resolve the app's data folder: {}\n", folder.error());
    rt.data_folder = folder ? *folder : std::filesystem::path{};
    // Builds ChatApp (which installs the app log) and starts the first run.
    startup::install_at(*host, folder);
    app_log::install_panic_hook();
    if (!rt.data_folder.empty() && !crash_exit::install_signal_handler(crash_exit::reports_folder(rt.data_folder)))
        fmt::print(stderr, "crash reports: the folder could not be prepared\n");
    app_log::write(app_log::Category::Build, line);

    ipc::Host* h = host.get();
    set_clean_exit_mark([h] { startup::mark_clean_exit(*h); });
    add_exit_step("tolvar-keepalive-stop", keepalive_stop_budget, [h] { download_keepalive::stop(*h); });
    add_exit_step("tolvar-services-shutdown", services_shutdown_budget, [h] {
        if (auto chat = h->states().get<chat_app::ChatApp>()) chat->shutdown();
    });

    if (!rt.data_folder.empty()) {
        start_focus_watch(rt.data_folder, [h] {
            auto startup = h->states().get<startup::Startup>();
            return startup && startup->holds_instance_lock();
        });
        if (!start_models_watch(rt.data_folder))
            fmt::print(stderr, "tolvar: the installed-models watch could not start\n");
    }
    sleep_watch = SleepWatch::start(on_resumed);
    if (auto transport = ipc::HeadlessTransport::start_from_env(*host)) {
        headless = std::move(*transport);
    } else {
        fmt::print(stderr, "tolvar: the headless command socket could not start: {}\n", transport.error().message());
    }
    restore_and_show();
    if (auto installed = tray::install(*host); !installed)
        fmt::print(stderr, "tray could not be installed: {}\n", installed.error());
#if TOLVAR_TEST_HOOKS
    ask_test_questions(*host);
#endif
    if (startup_smoke::smoke_requested()) startup_smoke::setup();
#if TOLVAR_TEST_HOOKS
    if (startup_timing()) timing_mark("tolvar-startup", "setup-finished", now_epoch_ms());
#endif
    return G_SOURCE_REMOVE;
}

}  // namespace

std::string banner() {
    return fmt::format("tolvar-build: version {} build {} commit {}", TOLVAR_VERSION, "unknown", TOLVAR_COMMIT);
}

int run(std::span<char* const> args) {
    engine::parent_death::install_signal_handling();
    std::vector<std::string> words(args.begin() + (args.empty() ? 0 : 1), args.end());
    auto& rt = runtime();
    if (auto text = information_asked(words, TOLVAR_VERSION)) {
        fmt::print("{}", *text);
        return 0;
    }
    rt.options = parse_launch_options(words);
    if (hand_over_to_running_instance()) return 0;

    build_context_on_big_stack();
    rt.context = &*built_context;

    // Under a driver the web view keeps WebKit's compositing: its automation
    // screenshots stall in the non-composited mode.
    if (!rt.options.automation) choose_web_rendering();
    int argc = 0;
    if (!gtk_init_check(&argc, nullptr)) {
        fmt::print(stderr, "error while building the Tolvar app: no display\n");
        return 1;
    }
    g_set_prgname("tolvar");
    g_set_application_name("Tolvar");
    // The page is asked for first: its web process takes longer to start
    // than anything here, so it starts while the command host is built. The
    // bridge is still on the view before its first document, which can only
    // arrive once the main loop runs (the assets are served on this thread),
    // so the page's first call finds it.
    preload_web_libraries();
    create_main_window();
    forget_web_start_choices();
    host = build_host();
    host->states().manage(std::make_shared<download_keepalive::KeepAliveState>());
    wire_app_services(*host);
    set_shortcut_handler([h = host.get()](const std::string& pressed) { quick_capture::on_shortcut(*h, pressed); });
    if (Window* main = rt.windows.find("main"); main && main->view) ipc::install_webkit_bridge(*host, main->view, "main");
    g_idle_add(setup, nullptr);
    gtk_main();

    // Exit: the keep-alive stop and the service shutdown are exit steps,
    // each within its budget; then the mark.
    int code = requested_exit_code();
    mark_clean_exit();
    run_exit_steps();
    for (auto& w : rt.windows.all()) {
        if (w.window) gtk_widget_destroy(w.window);
    }
    std::fflush(nullptr);
    end_own_processes(own_processes_budget);
    return code;
}

int main_entry(int argc, char** argv) {
    note_inherited_sockets();
    set_allocator_policy();
    std::span<char* const> args(argv, static_cast<std::size_t>(argc));
    if (auto code = engine::parent_death::run_sitter_if_requested(args)) return *code;
    int code = run(args);
    // Steps left running past their budget may still hold shared state, so
    // static destructors must not run under them.
    std::fflush(nullptr);
#ifdef __SANITIZE_ADDRESS__
    // _exit skips the leak check that a normal exit runs.
    __lsan_do_leak_check();
#endif
    _exit(code);
}

}  // namespace tolvar::shell
