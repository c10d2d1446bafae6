// Start-up orchestration: the managed states every command relies on, the
// service holder, and the start-up job on the blocking pool raced by its
// watchdog "tolvar-start-watchdog"; re-runs in place, the keychain requests
// and the clean-exit marks.
//
// One rule: the done flag decides. Job and watchdog each swap it once; only
// the side that finds it false commits the run's outcome, and a report is
// published only over a report that still says starting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "db/sqlite.h"
#include "ipc/host.h"
#include "shell/window_state.h"
#include "startup/state.h"

namespace tolvar::startup {

inline constexpr std::uint64_t launch_budget_secs = 120;
inline constexpr std::uint64_t keychain_budget_secs = 900;

struct Budget {
    std::uint64_t secs = launch_budget_secs;
    std::uint32_t nanos = 0;
};

// Raised on the main page when the lock gate or the report leaves
// "starting", so the page need not wait for its next poll.
inline constexpr const char* startup_changed_event = "tolvar:startup-changed";

// Copied from the setting "keep_running_in_menu_bar" by each committed run;
// the one flag the main window's close reads.
using shell::keep_in_menu_bar;

// Registers Startup, Store, AppLockState and ChatApp on the host and starts
// the first run. data_dir is the resolved folder or the resolver's error text.
void install_at(ipc::Host& app, const std::expected<std::filesystem::path, std::string>& data_dir);

void spawn_start_up(ipc::Host& app, std::filesystem::path data_dir, std::shared_ptr<Store> store, Budget budget);
void restart_in_place_within(ipc::Host& app, Budget budget);

// The keychain requests: true when the report stopped for that code and the
// start-up was re-run.
bool keyring_retry(ipc::Host& app);
bool keychain_continue(ipc::Host& app);

// The writer connection when the checks left the store fit to open; may
// rewrite the report's schema.
std::optional<db::Connection> open_writer(const std::filesystem::path& data_dir, StartupReport& report);

// Storage protection as the device-backup marks read it: a closed store
// counts as off, a failed read as on.
bool protection_for_backup(Store& store);
// Sets the data folder's device-backup marks; a failure goes to standard
// error as "device backup flag: {}".
void exclude_from_device_backup(const std::filesystem::path& data_dir, bool include, bool protection);
// The same under the report lock, then, while protection is on and custody
// applies, a fresh custody check replaces the kept one.
void apply_device_backup_flag(Startup& startup, bool include, bool protection);

StartupReport timed_out_report(std::uint64_t after_secs);
StartupReport contained_failure_report();
StartupReport failed_folder_report(const std::string& resolver_error);

void mark_clean_exit(ipc::Host& app);
void mark_unclean_exit(ipc::Host& app);

// keyring_retry and keychain_continue.
void register_startup_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::startup
