/*
 * Takes the app from launch to an open store without blocking the caller: install_at registers the
 * shared states, then spawn_start_up runs the checks on a blocking worker beside a watchdog
 * thread. Job and watchdog race on one done flag, and whichever sets it first decides whether the
 * opened writer is used. Results reach the rest of the app through the Startup report, the app
 * lock state and the connection inside the shared Store, and a DOM event tells the main page of a
 * change. The keychain commands reset that state and run the same job again in place.
 */
#include "startup/orchestration.h"

#include "shell/geometry.h"
#include "shell/web_view.h"
#include "shell/window_state.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "app_lock/app_lock.h"
#include "app_log.h"
#include "at_rest/at_rest.h"
#include "backup/backup_flag.h"
#include "chat_app/chat_app.h"
#include "failure_injection.h"
#include "feedback/app_start.h"
#include "inference/data_paths.h"
#include "quick_ask/hotkey.h"
#include "commands/sync.h"
#include "quick_capture/hotkey.h"
#include "schema/open.h"
#include "secrets/store.h"
#include "settings/app_lock.h"
#include "settings/storage_protection.h"
#include "settings/store.h"
#include "startup/placement.h"
#include "speech/platform/system.h"
#include "speech/service.h"
#include "startup/run.h"
#include "startup/storage_custody.h"
#include "thread_name.h"

namespace tolvar::startup {

namespace fs = std::filesystem;


namespace {

using app_lock::AppLock;
using app_lock::AppLockState;
using chat_app::ChatApp;

// The job's end, seen by the watchdog: the job holds the only sender, and
// dropping it (however the job ends) is the signal.
struct RunEnd {
    std::mutex mutex;
    std::condition_variable cv;
    // Kept as a flag under the mutex, so an end signalled before the watchdog starts to wait is
    // still seen.
    bool ended = false;
};

// Copying is deleted because a second sender's destructor would signal the end while the job was
// still running.
class EndSender {
public:
    explicit EndSender(std::shared_ptr<RunEnd> end) : end_(std::move(end)) {}
    EndSender(const EndSender&) = delete;
    EndSender& operator=(const EndSender&) = delete;
    ~EndSender() {
        std::lock_guard lock(end_->mutex);
        end_->ended = true;
        end_->cv.notify_all();
    }

private:
    std::shared_ptr<RunEnd> end_;
};

// For states the caller cannot work without: an absent one panics, while callers that can do
// without use states().get and test for null.
template <class T>
std::shared_ptr<T> must_get(ipc::Host& app) {
    auto value = app.states().get<T>();
    if (!value) app_log::panic(std::string("state not managed: ") + typeid(T).name());
    return value;
}

// Common ground for the reports of a start-up that did not complete: empty resume lists, unknown
// disk space, no engine selected. The callers add the schema outcome that says why.
StartupReport base_report() {
    StartupReport report;
    report.interrupted_operations = std::vector<interrupted_operations::InterruptedOperation>{};
    report.forget_resume = std::vector<ResumedForget>{};
    report.export_resume = std::vector<json::Value>{};
    report.disk_space.status = DiskSpaceCheck::Status::unknown;
    report.engine = {EngineOutcome::Kind::no_model_selected};
    return report;
}

// The report a run begins with. Job and watchdog replace the current report only while it is still
// starting, so a run that did not begin from one of these could never publish its result.
StartupReport starting_for(const fs::path& data_dir) {
    StartupReport report = StartupReport::starting_report(starting_engine_outcome(data_dir));
    report.interrupted_operations = std::vector<interrupted_operations::InterruptedOperation>{};
    report.forget_resume = std::vector<ResumedForget>{};
    report.export_resume = std::vector<json::Value>{};
    report.disk_space.status = DiskSpaceCheck::Status::unknown;
    return report;
}

// Tests stand in a short wait for the budget; the report keeps the real value.
std::chrono::nanoseconds wait_for_budget(Budget budget) {
    std::chrono::nanoseconds wait = std::chrono::seconds(budget.secs) + std::chrono::nanoseconds(budget.nanos);
#ifdef TOLVAR_TEST_HOOKS
    // Zero leaves the real budget in force; 1500 makes the watchdog wait 1.5 s.
    auto ms = failure_injection::millis_from_env("TOLVAR_START_BUDGET_MS", 0);
    if (ms > 0) wait = std::chrono::milliseconds(ms);
#endif
    return wait;
}

// The job's stages beside the page's (bench/app_start.py): on a large store
// the shell waits on these, the store's checks above all, not on the page.
void job_mark([[maybe_unused]] std::string_view stage) {
#ifdef TOLVAR_TEST_HOOKS
    if (shell::startup_timing()) shell::timing_mark("tolvar-startup", stage, shell::now_epoch_ms());
#endif
}

// The fallback applies twice: inside when the setting cannot be read, outside when with_conn
// itself fails. A caller therefore cannot tell an unreadable setting from one that equals absent.
template <class T, class F>
T read_setting(Store& store, T absent, F read) {
    return store.db
        ->with_conn([&](db::Connection& conn) -> Result<T> {
            settings::SettingsStore settings(conn);
            auto value = read(settings);
            return value ? *value : absent;
        })
        .value_or(absent);
}

// Runs the checks, opens the writer, commits through done, then hands out the connection and
// applies the settings read from it, and publishes the report last. Before the commit only the
// instance lock is passed on to shared state, so a run that lost to the watchdog can simply
// return.
void start_up_job(ipc::Host& app, const fs::path& data_dir, const std::shared_ptr<Store>& store,
                  const std::shared_ptr<std::atomic<bool>>& done) {
    auto startup = must_get<Startup>(app);
    failure_injection::pause_at("startup::job::before_run");
    failure_injection::gate_at("startup::job::before_run");

    StartupRun run;
    try {
        run = startup::run(data_dir, chat_app::engine_binary_path());
    } catch (...) {
        // An exception from the checks becomes an ordinary failed report and the job goes on:
        // open_writer sees a schema that is not ok and gives no connection, and the app lock is
        // resolved without a store.
        run = StartupRun{contained_failure_report(), {}};
    }
    job_mark("checks-finished");
    StartupReport report = std::move(run.report);
    // Kept even when the watchdog gave this run up.
    startup->set_instance_lock(std::move(run.instance_lock));

    // Placement runs as a separate task that is not waited for, so a failure shows here only if it
    // has been recorded by now. Any engine outcome other than no_model_selected stands.
    if (auto failure = bundled_model_placement_detail();
        failure && report.engine.kind == EngineOutcome::Kind::no_model_selected) {
        report.engine = {EngineOutcome::Kind::bundled_model_failed, {}, *failure};
    }

    // Can turn an ok schema in the report into a failure, so it has to come before the lock takes
    // its sentence from the report and before the report is published.
    std::optional<db::Connection> writer = open_writer(data_dir, report);
    job_mark("writer-opened");
    // The commit point: exchange returns the old value, so exactly one of job and watchdog sees
    // false. Once the job has it, the watchdog no longer marks the lock unavailable.
    if (done->exchange(true)) return;  // the watchdog has given up: writer and report dropped

    // The lock is resolved from the job's private writer before that connection goes into the
    // shared store, so the store does not open while the lock is still pending.
    if (auto lock = app.states().get<AppLockState>()) {
        if (writer) {
            auto stored = settings::app_lock::stored(*writer);
            if (stored) {
                AppLock(lock).resolve(std::optional<app_lock::LockRecord>(
                    app_lock::LockRecord{stored->enabled, stored->idle_minutes}));
                // A restart does not end a lockout.
                if (auto kept = settings::app_lock::unlock_attempts(*writer); kept && stored->enabled)
                    AppLock(lock).restore_attempts(app_lock::kept_from_stored(*kept));
            } else {
                // A record that cannot be read is passed on as an error, not as an absent record,
                // so the lock can tell the two apart.
                AppLock(lock).resolve(std::unexpected(std::move(stored).error()));
            }
        } else {
            AppLock(lock).resolve_without_store(startup::closed_sentence(report));
        }
        job_mark("lock-resolved");
        // Raised early so the page can react to the lock without waiting for the services and
        // shortcuts below; a second event follows the published report.
        shell::raise_in_main_page(startup_changed_event);
    }

    if (writer) {
        // The connection moves from the job into the shared database here. The geometry store
        // works through that same database, so it is handed over afterwards.
        store->db->replace(std::move(*writer));
        shell::adopt_geometry_store(shell::setting_geometry_store(store->db));
    } else {
        (void)store->db->release();
    }
    (void)store->db->with_conn_mut([](db::Connection& conn) { return feedback::note_start_ready(conn); });
    keep_in_menu_bar.store(
        read_setting(*store, false, [](settings::SettingsStore& s) { return s.keep_running_in_menu_bar(); }));

    if (auto services = app.states().get<ChatApp>())
        services->finish_start_up(data_dir, *store, run.interrupted_replies_marked);

    // The shortcuts follow their stored settings; failures are the features' own lines.
    if (auto feed = app.states().get<quick_capture::QuickCaptureFeed>())
        quick_capture::set_hotkey(
            *feed, read_setting(*store, false, [](settings::SettingsStore& s) { return s.quick_capture(); }));
    // An unreadable setting leaves the shortcut off. The accelerator has its own fallback, so an
    // enabled shortcut still gets a key.
    if (auto ask = app.states().get<quick_ask::QuickAskState>())
        quick_ask::set_hotkey(*ask, read_setting(*store, false, [](settings::SettingsStore& s) { return s.quick_ask(); }),
                              read_setting(*store, std::string("Alt+Space"),
                                           [](settings::SettingsStore& s) { return s.quick_ask_accel(); }));

    // Device backup: with no connection both are off; unreadable protection counts as on.
    const bool include =
        read_setting(*store, false, [](settings::SettingsStore& s) { return s.include_in_device_backup(); });
    const bool protection = protection_for_backup(*store);
    exclude_from_device_backup(data_dir, include, protection);
    // Checked again after the backup flag is written, so the published report carries the result
    // as it stands now.
    if (protection && report.custody.applicable) report.custody = startup->check_custody();

    failure_injection::pause_at("startup::job::before_publish");
    failure_injection::gate_at("startup::job::before_publish");
    // Written only over a starting report; if another has taken its place, this one is dropped.
    // The report is moved from inside the callback, so nothing below may use it.
    startup->with_report([&](StartupReport& current) {
        if (current.starting) current = std::move(report);
    });
    job_mark("report-published");
    shell::raise_in_main_page(startup_changed_event);
}

// Waits for the job's end or the budget, whichever comes first, then tries to set done. A job that
// ended without committing, for instance by an exception, is treated like one that ran out of
// time: lock unavailable, report timed out.
void watchdog(ipc::Host& app, std::shared_ptr<RunEnd> end, Budget budget, std::shared_ptr<std::atomic<bool>> done) {
    {
        std::unique_lock lock(end->mutex);
        // The predicate keeps a spurious wake-up from ending the wait and lets it return at once
        // when the job is already over.
        end->cv.wait_for(lock, wait_for_budget(budget), [&] { return end->ended; });
    }
    bool committed = done->exchange(true);
    auto lock = app.states().get<AppLockState>();
    if (!lock) return;
    if (!committed) AppLock(lock).mark_unavailable();
    if (auto startup = app.states().get<Startup>()) {
        // Tested even when the job did commit: had it ended before publishing, the report would
        // otherwise stay at starting.
        startup->with_report([&](StartupReport& current) {
            if (current.starting) current = timed_out_report(budget.secs);
        });
    }
    if (!committed) shell::raise_in_main_page(startup_changed_event);
}

// Builds the chat services and registers them, with the two shortcut states, for the job to look
// up by type. Without a data folder the speech parts are left out and the rest is still
// registered.
void install_services(ipc::Host& app, std::optional<fs::path> data_dir, const std::shared_ptr<Store>& store) {
    // Copied first because data_dir is moved into ChatApp on the next line.
    const auto speech_dir = data_dir;
    auto services = std::make_shared<ChatApp>(std::move(data_dir), store);
    // One speech service for the app, so one loaded Whisper model serves every
    // transcription; its models download through the one gated transport.
    if (speech_dir) {
        services->speech_models = std::make_shared<speech::model_store::SpeechModels>(*speech_dir, services->transport);
        services->speech =
            std::make_shared<speech::SpeechService>(speech::production_parts(services->speech_models, {}));
        services->speech->set_microphone_gate(std::make_shared<speech::platform::SystemMicrophoneGate>());
        app.states().manage(services->speech);
    }
    // The lock state must be registered before this runs, which install_at sees to; otherwise the
    // services would be left without it.
    if (auto lock = app.states().get<AppLockState>()) {
        std::lock_guard guard(services->app_lock_mutex);
        services->app_lock = lock;
    }
    if (auto sync = app.states().get<commands::sync::SyncLink>()) {
        services->sync_listener = sync->listener;
        services->sync_catch_up = sync->sync_all_in_background;
    }
    // Registered after its members are filled in, so a lookup does not meet it half built.
    app.states().manage(services);
    app.states().manage(std::make_shared<quick_capture::QuickCaptureFeed>());
    app.states().manage(std::make_shared<quick_ask::QuickAskState>());
}

CustodyCheck custody_checker() {
    return [](const fs::path& folder) { return storage_custody::check(folder); };
}

// Made before any database is open; a start-up job puts the connection in later. The callback
// reads the protection setting from the connection it is passed.
std::shared_ptr<Store> new_store() {
    return std::make_shared<Store>(std::make_shared<db::ChatDb>(), [](db::Connection& conn) -> Result<bool> {
        return settings::storage_protection_enabled(conn);
    });
}

// Restarts only if the report shows a failed open with exactly this code, so a request that no
// longer fits the report returns false and changes nothing.
bool restart_for_code(ipc::Host& app, std::string_view code, bool allow_prompt) {
    auto startup = must_get<Startup>(app);
    bool matches = startup->with_report([&](StartupReport& report) {
        return report.schema && report.schema->kind == schema::SchemaOutcome::Kind::open_failed &&
               report.schema->code && *report.schema->code == code;
    });
    if (!matches) return false;
    // Must come before the restart: the new job runs on another thread and has to find the
    // permission already set.
    if (allow_prompt) secrets::PROMPT_ALLOWED.store(true, std::memory_order_release);
    restart_in_place_within(app, Budget{keychain_budget_secs, 0});
    return true;
}

// With clean at 1 the feedback module sets its own mark; any other value writes 0 to the row with
// the latest started_at, the higher rowid winning a tie. Of rows 7 and 8 with the same time, row 8
// is changed.
void run_newest_start_mark(ipc::Host& app, int clean, bool report_failure) {
    auto store = app.states().get<Store>();
    if (!store) return;
    auto marked = store->db->with_conn_mut([&](db::Connection& conn) -> Result<> {
        if (clean == 1) return feedback::mark_clean_exit(conn);
        auto changed = conn.execute(
            "UPDATE feedback_app_start SET clean_shutdown = 0 WHERE id = (SELECT id FROM feedback_app_start "
            "ORDER BY started_at DESC, rowid DESC LIMIT 1)");
        if (!changed) return std::unexpected(CoreError(changed.error()));
        return {};
    });
    // No connection: nothing to mark.
    if (!marked && !marked.error().is<errors::StoreUnavailable>() && report_failure) {
        fmt::print(stderr, "[startup] clean-exit mark failed: {}\n", marked.error().message());
    }
}

}  // namespace

// The inner value_or already answers a failed read with true, so the outer false applies only when
// with_conn itself fails, as it does without a connection.
bool protection_for_backup(Store& store) {
    return store.db
        ->with_conn([](db::Connection& conn) -> Result<bool> {
            return settings::storage_protection_enabled(conn).value_or(true);
        })
        .value_or(false);
}

// A failure is only logged, so it stops neither a start-up nor a change of settings.
void exclude_from_device_backup(const fs::path& data_dir, bool include, bool protection) {
    if (auto flagged = backup::set_exclusions(data_dir, include, protection); !flagged) {
        fmt::print(stderr, "device backup flag: {}\n", flagged.error());
    }
}

// Holding the report lock across both steps keeps the custody result in the report in step with
// the flag just written.
void apply_device_backup_flag(Startup& startup, bool include, bool protection) {
    // The report lock is taken before the custody-check lock, always.
    startup.with_report([&](StartupReport& report) {
        exclude_from_device_backup(startup.data_dir(), include, protection);
        if (protection && report.custody.applicable) report.custody = startup.check_custody();
    });
}

StartupReport timed_out_report(std::uint64_t after_secs) {
    StartupReport report = base_report();
    schema::SchemaOutcome outcome;
    outcome.kind = schema::SchemaOutcome::Kind::timed_out;
    outcome.after_secs = after_secs;
    report.schema = outcome;
    return report;
}

// For checks that threw. The detail is fixed text, and no code is set, so neither keychain command
// matches this report.
StartupReport contained_failure_report() {
    StartupReport report = base_report();
    schema::SchemaOutcome outcome;
    outcome.kind = schema::SchemaOutcome::Kind::open_failed;
    outcome.detail = "the start-up checks ended unexpectedly";
    report.schema = outcome;
    return report;
}

// Final from the outset: without a folder install_at starts no job that could replace it.
StartupReport failed_folder_report(const std::string& resolver_error) {
    StartupReport report = base_report();
    schema::SchemaOutcome outcome;
    outcome.kind = schema::SchemaOutcome::Kind::open_failed;
    outcome.detail = "could not resolve the app's data folder: " + resolver_error;
    report.schema = outcome;
    return report;
}

// Opens the connection the app will keep, and only when the checks found the schema ok. A failure
// here overwrites that ok, so the report agrees with the missing connection.
std::optional<db::Connection> open_writer(const fs::path& data_dir, StartupReport& report) {
    if (!report.schema || report.schema->kind != schema::SchemaOutcome::Kind::ok) return std::nullopt;
    auto paths = inference::DataPaths::under(data_dir);
    auto conn = schema::open_with_key(paths.db, at_rest::current_db_key());
    if (!conn) {
        report.schema = schema::SchemaOutcome::from(conn.error());
        return std::nullopt;
    }
    return std::move(*conn);
}

// Registers the states before spawning the job, because the job looks them up by type. On a folder
// error the same types are registered with a failed report and an unavailable lock, and no job is
// started.
void install_at(ipc::Host& app, const std::expected<fs::path, std::string>& data_dir) {
    if (!data_dir) {
        app.states().manage(std::make_shared<Startup>(fs::path{}, failed_folder_report(data_dir.error()),
                                                      custody_checker()));
        auto store = new_store();
        app.states().manage(store);
        app.states().manage(std::make_shared<AppLockState>(app_lock::LockState::unavailable));
        install_services(app, std::nullopt, store);
        return;
    }
    const fs::path folder = *data_dir;
    // The exchange lets placement start once per process, however often this function runs.
    if (!placement_install_started.exchange(true)) {
        if (auto program = own_program_path()) {
            app.runtime().blocking().post([program = *program, folder] { place_shipped_model(program, folder); });
        } else {
            record_placement_failure("the app could not locate its own bundle: " + program.error());
        }
    }
    app.states().manage(std::make_shared<Startup>(folder, starting_for(folder), custody_checker()));
    auto store = new_store();
    app.states().manage(store);
    // Stays pending until the job resolves it or the watchdog marks it unavailable.
    app.states().manage(std::make_shared<AppLockState>(app_lock::LockState::pending));
    install_services(app, folder, store);
    spawn_start_up(app, folder, must_get<Store>(app), Budget{launch_budget_secs, 0});
}

// Each run gets its own done flag and end signal, so a restart does not disturb the race of a run
// that is still going.
void spawn_start_up(ipc::Host& app, fs::path data_dir, std::shared_ptr<Store> store, Budget budget) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto end = std::make_shared<RunEnd>();
    // The closure holds a second reference; this one goes when the function returns, and the end
    // is signalled once both are gone.
    auto sender = std::make_shared<EndSender>(end);
    // Not owned: the host has to outlive both the job and the detached watchdog.
    ipc::Host* host = &app;
    app.runtime().blocking().post([host, data_dir, store, done, sender]() mutable {
        // Released at the end of this scope however the job ends.
        auto held = std::move(sender);
        // Exceptions stop here and held is still released afterwards, so the watchdog wakes
        // without waiting out the budget and settles a report that is still starting.
        try {
            start_up_job(*host, data_dir, store, done);
        } catch (const std::exception& e) {
            fmt::print(stderr, "[startup] the start-up job ended unexpectedly: {}\n", e.what());
        } catch (...) {
            fmt::print(stderr, "[startup] the start-up job ended unexpectedly\n");
        }
    });
    try {
        std::thread([host, end, budget, done] {
            thread_name::set_current("tolvar-start-watchdog");
            watchdog(*host, end, budget, done);
        }).detach();
    } catch (const std::system_error&) {
        // No watchdog: this run has no time limit.
    }
}

// Clears what the previous run left before spawning the next: the instance lock is released, the
// report goes back to starting so a new result is accepted, and the app lock is reset. Spawning
// first would let the new job's results be overwritten by these resets.
void restart_in_place_within(ipc::Host& app, Budget budget) {
    auto startup = must_get<Startup>(app);
    const fs::path data_dir = startup->data_dir();
    startup->release_instance_lock();
    startup->set_erase_key_ids(std::nullopt);
    startup->erase_state->generation.fetch_add(1);
    startup->erase_state->restart_due.store(false);
    startup->set_report(starting_for(data_dir));
    if (auto lock = app.states().get<AppLockState>()) AppLock(lock).reset_for_rerun();
    spawn_start_up(app, data_dir, must_get<Store>(app), budget);
}

// The two requests differ in the code they answer to and in whether they allow a key prompt.
bool keyring_retry(ipc::Host& app) { return restart_for_code(app, "at_rest_no_keychain", false); }
bool keychain_continue(ipc::Host& app) { return restart_for_code(app, "at_rest_key_needs_prompt", true); }

void mark_clean_exit(ipc::Host& app) { run_newest_start_mark(app, 1, true); }
void mark_unclean_exit(ipc::Host& app) { run_newest_start_mark(app, 0, false); }

void register_startup_commands(ipc::BodyRegistry& registry) {
    // Wraps either request as a command body. The request runs through run_blocking; if that fails
    // the caller gets a text failure, otherwise true or false for whether a restart was begun.
    auto keychain_command = [](bool (*request)(ipc::Host&)) {
        return [request](ipc::Invocation& in) -> ipc::Outcome {
            ipc::Host* host = &in.app();
            auto answer = in.run_blocking([host, request] { return request(*host); });
            if (!answer) return ipc::text_failure(answer.error().what);
            return json::Value(*answer);
        };
    };
    registry.add("keyring_retry", keychain_command(keyring_retry));
    registry.add("keychain_continue", keychain_command(keychain_continue));
}

}  // namespace tolvar::startup
