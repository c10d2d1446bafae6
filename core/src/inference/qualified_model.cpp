#include "inference/qualified_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "engine/host.h"
#include "engine/supervisor.h"
#include "failure_injection.h"
#include "models/catalogue_pins.h"
#include "startup/disk_space.h"

namespace tolvar::inference {

namespace fs = std::filesystem;
namespace ie = inference::engine;

std::atomic<bool> stored_model_check_running{false};

namespace {

std::mutex attached_mutex;
std::weak_ptr<const tolvar::engine::EngineSupervisor> attached;

std::mutex host_mutex;
std::shared_ptr<tolvar::engine::EngineHost> attached_host;

struct Configured {
    ie::VerifiedModel model;
    fs::path path;
};
std::mutex configured_mutex;
std::optional<Configured> configured;

#if TOLVAR_TEST_HOOKS
std::mutex expected_mutex;
std::optional<std::string> expected_override;
#endif

std::shared_ptr<tolvar::engine::EngineHost> host_now() {
    std::lock_guard lock(host_mutex);
    return attached_host;
}

std::optional<ie::FileIdentity> regular_stat(const fs::path& path) { return ie::regular_file_identity(path); }

bool same_path(const fs::path& a, const fs::path& b) { return a.native() == b.native() || a == b; }

CoreError rejected(std::string reason) { return errors::ModelSelectionRejected{std::move(reason)}; }
CoreError unreadable_pick() { return rejected("the selected file could not be read"); }
CoreError not_qualified() {
    return rejected(fmt::format(
        "that file isn't the qualified model ({}) — its contents don't match the version Tolvar was qualified with",
        ie::bundled_model_name));
}

Result<> check_space(const fs::path& root, std::uint64_t size, startup::disk_space::SpaceProbe* probe) {
    startup::disk_space::RealSpaceProbe real;
    auto available = (probe ? probe : &real)->available_bytes(root);
    if (!available) return std::unexpected(CoreError(errors::SpaceUnverified{}));
    if (*available < size) return std::unexpected(CoreError(errors::InsufficientSpace{*available, size}));
    return {};
}

fs::path temporary_for(const DataPaths& paths) {
    return paths.model.parent_path() / (std::string(ie::bundled_model_name) + ".tmp");
}

std::error_code sync_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return {errno, std::system_category()};
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    const std::error_code ec = rc == 0 ? std::error_code{} : std::error_code{errno, std::system_category()};
    ::close(fd);
    return ec;
}

struct PlaceError {
    enum class Kind : std::uint8_t { os, copy_unreadable, copy_differs } kind = Kind::os;
    std::error_code os;
};

// Copies the source beside "model.gguf", makes the copy durable, proves it,
// and only then renames it into place and stamps it. A copy that fails its
// proof never replaces an earlier good file.
std::expected<ie::VerifiedModel, PlaceError> place_model_file(const DataPaths& paths, const fs::path& source,
                                                              const fs::path& temporary, std::string_view expected) {
    std::error_code ec;
    const fs::path folder = paths.root;
    if (!fs::is_directory(folder, ec)) {
        fs::create_directories(folder.parent_path(), ec);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(PlaceError{PlaceError::Kind::os, {errno, std::system_category()}});
    }
    fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(PlaceError{PlaceError::Kind::os, ec});
    if (auto synced = sync_path(temporary, O_RDONLY); synced)
        return std::unexpected(PlaceError{PlaceError::Kind::os, synced});
    failure_injection::gate_at("inference::place::copied");

    auto proved = ie::hash_file_identified(temporary);
    if (!proved) return std::unexpected(PlaceError{PlaceError::Kind::copy_unreadable, {}});
    if (proved->sha256 != expected) return std::unexpected(PlaceError{PlaceError::Kind::copy_differs, {}});

    if (::rename(temporary.c_str(), paths.model.c_str()) != 0)
        return std::unexpected(PlaceError{PlaceError::Kind::os, {errno, std::system_category()}});
    const fs::path parent = paths.model.parent_path();
    if (!parent.empty()) {
        if (auto synced = sync_path(parent, O_RDONLY | O_DIRECTORY); synced)
            return std::unexpected(PlaceError{PlaceError::Kind::os, synced});
    }
    // The rename moves the change time; the rest must be the proved file.
    auto now = regular_stat(paths.model);
    const auto& was = proved->identity;
    if (!now || now->device != was.device || now->inode != was.inode || now->size != was.size ||
        now->mtime_ns() != was.mtime_ns())
        return std::unexpected(PlaceError{PlaceError::Kind::copy_unreadable, {}});
    ie::forget_digest(paths.model);
    (void)ie::stamp_verified(paths.model, proved->sha256);
    return ie::VerifiedModel{*now, std::string(qualified_model_name), std::move(proved->sha256)};
}

CoreError place_failure(const PlaceError& error, std::string_view differs_reason) {
    switch (error.kind) {
        case PlaceError::Kind::copy_unreadable:
            return CoreError::storage("the stored model file could not be read after it was copied");
        case PlaceError::Kind::copy_differs: return rejected(std::string(differs_reason));
        case PlaceError::Kind::os: break;
    }
    if (error.os == std::errc::no_such_file_or_directory) return unreadable_pick();
    return CoreError::storage("could not store the model file: " + error.os.message());
}

// Proves, copies and places one source; the temporary file never outlives it.
Result<ie::VerifiedModel> install_from(const fs::path& source, const DataPaths& paths, std::string_view expected,
                                       startup::disk_space::SpaceProbe* probe, std::string_view differs_reason) {
    const fs::path temporary = temporary_for(paths);
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } cleanup{temporary};
    const auto identity = regular_stat(source);
    if (!identity) return std::unexpected(unreadable_pick());
    TRY(check_space(paths.root, identity->size, probe));
    auto digest = ie::hash_file(source);
    if (!digest) return std::unexpected(unreadable_pick());
    if (*digest != expected) {
        clear_engine();
        return std::unexpected(not_qualified());
    }
    auto placed = place_model_file(paths, source, temporary, expected);
    if (!placed) {
        clear_engine();
        return std::unexpected(place_failure(placed.error(), differs_reason));
    }
    return std::move(*placed);
}

std::optional<ModelIdentity> resolve_identity(bool qualified_counts) {
    auto host = host_now();
    if (!host) return std::nullopt;
    auto id = host->loaded_id();
    if (!id) {
        auto chosen = host->choose_model(std::nullopt);
        if (!chosen || chosen->empty()) return std::nullopt;
        id = *chosen;
    }
    const auto& registry = host->installed_models();
    const bool recorded = registry.get(*id).has_value();
    if (!recorded && host->pinned_local_id() == id) {
        if (!qualified_counts) return std::nullopt;
        return configured_model_identity();
    }
    for (const auto& model : host->installed())
        if (model.id == *id) return ModelIdentity{model.name, model.sha256};
    if (const auto& system = host->system_model()) {
        if (system->id == *id) return ModelIdentity{system->id, system->id};
        for (const auto& alias : system->aliases)
            if (alias && alias->id == *id) return ModelIdentity{alias->id, alias->id};
    }
    return std::nullopt;
}

}  // namespace

std::string expected_digest() {
#if TOLVAR_TEST_HOOKS
    {
        std::lock_guard lock(expected_mutex);
        if (expected_override) return *expected_override;
    }
#endif
    if (!ie::qualified_model_sha256.empty()) return std::string(ie::qualified_model_sha256);
    // No file is built in: the qualified row's pin holds what the hub served
    // for it, which is what a download of it was proved against.
    if (const models::ModelRow* row = models::catalogue_pins::pinned_row(tolvar::engine::granite_id); row && row->sha256)
        return *row->sha256;
    return "";
}

std::string expected_digest(const fs::path& data_dir) {
    models::catalogue_pins::load(data_dir);
    return expected_digest();
}

#if TOLVAR_TEST_HOOKS
namespace test_hooks {
void set_expected_digest(std::optional<std::string> digest) {
    std::lock_guard lock(expected_mutex);
    expected_override = std::move(digest);
}
}  // namespace test_hooks
#endif

std::string_view model_state_word(ModelState state) {
    switch (state) {
        case ModelState::unqualified: return "unqualified";
        case ModelState::loading: return "loading";
        case ModelState::ready: return "ready";
        case ModelState::unavailable: return "unavailable";
    }
    return "unavailable";
}

void attach_engine(std::weak_ptr<const tolvar::engine::EngineSupervisor> engine) {
    std::lock_guard lock(attached_mutex);
    attached = std::move(engine);
}

void detach_engine() {
    std::lock_guard lock(attached_mutex);
    attached.reset();
}

void attach_engine_host(std::shared_ptr<tolvar::engine::EngineHost> host) {
    std::lock_guard lock(host_mutex);
    attached_host = std::move(host);
}

void detach_engine_host() {
    std::lock_guard lock(host_mutex);
    attached_host.reset();
}

Result<std::shared_ptr<tolvar::engine::EngineHost>> engine_host() {
    if (auto host = host_now()) return host;
    return std::unexpected(CoreError(errors::InferenceUnavailable{"the model engine is not set up"}));
}

std::optional<std::uint32_t> engine_pid() {
    std::shared_ptr<const tolvar::engine::EngineSupervisor> engine;
    {
        std::lock_guard lock(attached_mutex);
        engine = attached.lock();
    }
    if (!engine) {
        auto host = host_now();
        if (host) engine = host->supervisor();
    }
    if (!engine) return std::nullopt;
    // The receipt's lsof line must name the engine, not the sitter before it.
    return engine->engine_pid();
}

std::expected<ModelIdentity, ie::VerifyFailure> configure_qualified_engine(const fs::path& model) {
    auto proof = ie::verify_model_file(model, qualified_model_name, expected_digest(model.parent_path()), true);
    if (!proof) {
        clear_engine();
        return std::unexpected(proof.error());
    }
    ModelIdentity identity{proof->name, proof->sha256};
    set_configured_model(std::move(*proof), model);
    return identity;
}

std::expected<ModelIdentity, ie::VerifyFailure> reconnect_stored_model(const fs::path& model) {
    return configure_qualified_engine(model);
}

void set_configured_model(ie::VerifiedModel model, fs::path path) {
    std::lock_guard lock(configured_mutex);
    configured = Configured{std::move(model), std::move(path)};
}

void clear_engine() {
    std::lock_guard lock(configured_mutex);
    configured.reset();
}

Result<> check_configured_model() {
    std::lock_guard lock(configured_mutex);
    if (configured) {
        if (configured->model.still_current(configured->path)) return {};
        configured.reset();
        return std::unexpected(CoreError(errors::InferenceUnavailable{"the model file changed after it was verified"}));
    }
    if (resolve_identity(false)) return {};
    return std::unexpected(CoreError(errors::InferenceUnavailable{"no model is configured"}));
}

CoreError engine_error_reason(CoreError error) {
    if (const auto* failure = error.as<errors::EngineFailure>())
        return errors::InferenceUnavailable{"the model engine isn't ready: " + failure->reason};
    if (const auto* unsupported = error.as<errors::UnsupportedModel>())
        return errors::InferenceUnavailable{"this model's type (" + unsupported->architecture + ") isn't supported"};
    return error;
}

CoreError provider_error_reason(const providers::ProviderError& error) {
    using PE = providers::ProviderError;
    const std::string reason = std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, PE::Unavailable>) return "the local model engine isn't ready: " + e.detail;
            else if constexpr (std::is_same_v<T, PE::Busy>) return "another answer is being written";
            else if constexpr (std::is_same_v<T, PE::Http>)
                return fmt::format("the local model engine answered with an error (HTTP {})", e.status);
            else if constexpr (std::is_same_v<T, PE::Connection>)
                return "the local model engine could not be reached: " + e.detail;
            else if constexpr (std::is_same_v<T, PE::Protocol> || std::is_same_v<T, PE::UnknownModel>)
                return "the local model engine sent a reply that could not be read";
            else return "the local model engine could not be reached";
        },
        error.value());
    return errors::InferenceUnavailable{reason};
}

std::optional<ModelIdentity> configured_model_identity() {
    std::optional<Configured> copy;
    {
        std::lock_guard lock(configured_mutex);
        copy = configured;
    }
    if (!copy || !copy->model.still_current(copy->path)) return std::nullopt;
    return ModelIdentity{copy->model.name, copy->model.sha256};
}

std::optional<ModelIdentity> verified_engine_identity_for(const fs::path& path) {
    std::optional<Configured> copy;
    {
        std::lock_guard lock(configured_mutex);
        copy = configured;
    }
    if (!copy || !same_path(copy->path, path) || !copy->model.still_current(path)) return std::nullopt;
    return ModelIdentity{copy->model.name, copy->model.sha256};
}

std::optional<ModelIdentity> stored_model_identity_if_proved(const fs::path& path) {
    if (auto identity = verified_engine_identity_for(path)) return identity;
    auto stamp = ie::read_stamp(path);
    const std::string expected = expected_digest(path.parent_path());
    if (!expected.empty() && stamp && stamp->sha256 == expected) return ModelIdentity{std::string(qualified_model_name), expected};
    return std::nullopt;
}

bool stored_model_check_needs_worker(const fs::path& path) {
    auto identity = regular_stat(path);
    if (!identity || identity->size <= stored_check_worker_above) return false;
    auto stamp = ie::read_stamp(path);
    return !stamp || stamp->sha256 != expected_digest(path.parent_path());
}

ModelState model_state() {
    if (stored_model_check_running.load()) return ModelState::loading;
    if (configured_model_identity()) return ModelState::ready;
    return fallback_model_identity() ? ModelState::ready : ModelState::unqualified;
}

std::optional<ModelIdentity> answering_model_identity() { return resolve_identity(true); }
std::optional<ModelIdentity> fallback_model_identity() { return resolve_identity(false); }

Result<ie::VerifiedModel> select_qualified_model(const fs::path& source, const DataPaths& paths,
                                                 std::string_view expected, startup::disk_space::SpaceProbe* probe) {
    return install_from(source, paths, expected, probe,
                        "the stored copy doesn't match the qualified model — select the file again");
}

Result<bool> install_bundled_model_at(const fs::path& data_dir, const fs::path& program,
                                      startup::disk_space::SpaceProbe* probe) {
    const auto shipped = ie::bundled_model_path(program);
    const DataPaths paths = DataPaths::under(data_dir);
    if (regular_stat(paths.model)) return false;
    std::error_code ec;
    fs::remove(temporary_for(paths), ec);
    if (!shipped) return false;
    TRY(install_from(*shipped, paths, expected_digest(data_dir), probe,
                     "the installer's model copy doesn't match the qualified model"));
    return true;
}

StartUpEngineOutcome start_up_engine_outcome(const fs::path& data_dir, const fs::path& engine_program, bool placing) {
    if (!regular_stat(DataPaths::under(data_dir).model))
        return placing ? StartUpEngineOutcome::bundled_model_preparing : StartUpEngineOutcome::no_model_selected;
    return regular_stat(engine_program) ? StartUpEngineOutcome::verifying_stored_model : StartUpEngineOutcome::not_found;
}

}  // namespace tolvar::inference
