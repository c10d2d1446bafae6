/*
 * Resolves and creates the data folder, copies the shipped model into it, and works out what to
 * show about the model while start-up runs. The install job and readers of the outcome share two
 * atomic flags and a mutex-guarded failure text, so they may run on different threads.
 * place_shipped_model records a failure first, then raises the finished flag, then checks the
 * stored model; starting_engine_outcome looks at the disk, the failure and the flags afresh on
 * each call.
 */
#include "startup/placement.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "chat_app/chat_app.h"
#include "inference/data_paths.h"
#include "commands/app.h"
#include "inference/qualified_model.h"
#include "inference/verification.h"

namespace tolvar::startup {

namespace fs = std::filesystem;

std::atomic<bool> placement_install_started{false};
std::atomic<bool> placement_install_finished{false};

namespace {
std::mutex failure_mutex;
std::optional<std::string> recorded_failure;

// The error_code overload does not throw: a missing path, a directory or a failed lookup gives
// false, so callers treat them alike as no file.
bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}
}  // namespace

std::expected<fs::path, std::string> resolve_data_folder() {
    fs::path folder;
    // A relative value is skipped like an unset one: with XDG_DATA_HOME=data and HOME=/home/user
    // the folder is /home/user/.local/share/tolvar.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && fs::path(xdg).is_absolute()) {
        folder = fs::path(xdg) / "tolvar";
    } else if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute()) {
        folder = fs::path(home) / ".local" / "share" / "tolvar";
    } else {
        return std::unexpected(std::string("neither XDG_DATA_HOME nor HOME names an absolute folder"));
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        fs::create_directories(folder.parent_path(), ec);
        if (ec) return std::unexpected(fmt::format("{}: {}", folder.parent_path().string(), ec.message()));
        // The last folder gets 0700 at creation, with no moment of wider access. A failed mkdir is
        // accepted when the folder exists by then, as when another process made it first.
        if (::mkdir(folder.c_str(), 0700) != 0 && !fs::is_directory(folder, ec))
            return std::unexpected(fmt::format("{}: {}", folder.string(), std::system_category().message(errno)));
    }
    // Only ours to read, whatever made it.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    return folder;
}

std::optional<fs::path> bundled_model_path(const fs::path& program) {
    return inference::engine::bundled_model_path(program);
}

void record_placement_failure(std::string text) {
    std::lock_guard lock(failure_mutex);
    if (!recorded_failure) recorded_failure = std::move(text);
}

std::optional<std::string> bundled_model_placement_detail() {
    std::lock_guard lock(failure_mutex);
    return recorded_failure;
}

void place_shipped_model(const fs::path& program, const fs::path& data_dir) {
    // With nothing shipped there is nothing to copy and nothing failed: the
    // app starts without a model and the report says no model is selected.
    auto installed = inference::install_bundled_model_at(data_dir, program);
    if (!installed) record_placement_failure(installed.error().message());
    // Raised after a failed install too, or the flag would never end the preparing state. The
    // release store pairs with the acquire load in starting_engine_outcome.
    placement_install_finished.store(true, std::memory_order_release);
    check_stored_model(data_dir);
}

void check_stored_model(const fs::path& data_dir) {
    const fs::path model = inference::DataPaths::under(data_dir).model;
    if (!regular_file(model)) return;
    // A large file without a matching stamp is hashed while the state says loading.
    const bool worker = inference::stored_model_check_needs_worker(model);
    if (worker) inference::stored_model_check_running.store(true);
    (void)inference::reconnect_stored_model(model);
    // Lowered before the state is read for the broadcast, so subscribers are not told loading once
    // the check is over.
    if (worker) inference::stored_model_check_running.store(false);
    commands::model_check_subscribers().broadcast(static_cast<commands::ModelState>(inference::model_state()));
}

std::expected<fs::path, std::string> own_program_path() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return path;
}

EngineOutcome starting_engine_outcome(const fs::path& data_dir) {
    auto paths = inference::DataPaths::under(data_dir);
    const bool model_present = regular_file(paths.model);
    if (!model_present) {
        // A recorded failure wins over the flags, so it shows even while a shipped file is
        // present.
        if (auto failure = bundled_model_placement_detail())
            return {EngineOutcome::Kind::bundled_model_failed, {}, *failure};
        bool shipped = false;
        if (auto program = own_program_path()) {
            auto bundled = bundled_model_path(*program);
            shipped = bundled && regular_file(*bundled);
        }
        const bool preparing = shipped && placement_install_started.load() &&
                               !placement_install_finished.load(std::memory_order_acquire);
        // Shipped file present, started true and finished false gives preparing; once finished is
        // true and there is still no model file, the same call gives no_model_selected.
        return {preparing ? EngineOutcome::Kind::bundled_model_preparing : EngineOutcome::Kind::no_model_selected};
    }
    if (regular_file(chat_app::engine_binary_path())) return {EngineOutcome::Kind::verifying_stored_model};
    return {EngineOutcome::Kind::not_found};
}

}  // namespace tolvar::startup
