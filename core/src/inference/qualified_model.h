// The memory-reading model: the one model file the memory features were
// qualified with, kept as the data folder's "model.gguf" and proved by its
// SHA-256; the configured (proved) model, its identity and state; and the
// engine host through which extraction and answers reach the engine.
//
// One rule: no file is hashed or copied under a lock. The only nesting is
// the configured model's lock, then the engine host's; never the reverse.
// A picked or shipped file only replaces "model.gguf" once its copy is proved.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core_error.h"
#include "inference/data_paths.h"
#include "inference/verification.h"
#include "providers/types.h"

namespace tolvar::engine {
class EngineSupervisor;
class EngineHost;
}  // namespace tolvar::engine

namespace tolvar::startup::disk_space {
class SpaceProbe;
}

namespace tolvar::inference {

inline constexpr std::string_view qualified_model_name = "Granite-4.1-3B";
// Files above this size are proved by a background worker at start-up.
inline constexpr std::uint64_t stored_check_worker_above = 64ULL << 20;

struct ModelIdentity {
    std::string name;
    std::string sha256;
    friend bool operator==(const ModelIdentity&, const ModelIdentity&) = default;
};

enum class ModelState : std::uint8_t { unqualified = 0, loading = 1, ready = 2, unavailable = 3 };
std::string_view model_state_word(ModelState state);

// Set by the app's start-up while its background proof of the stored file runs.
extern std::atomic<bool> stored_model_check_running;

// The digest the qualified file must have: the build's constant; without
// one, the catalogue pin of the qualified row (the digest the hub gave when
// it was downloaded); empty when neither is known. The second form first
// loads the pins kept in `data_dir`.
std::string expected_digest();
std::string expected_digest(const std::filesystem::path& data_dir);

#if TOLVAR_TEST_HOOKS
namespace test_hooks {
// Stands in for the build's constant (no qualified file ships in test builds).
void set_expected_digest(std::optional<std::string> digest);
}  // namespace test_hooks
#endif

// --- The engine host and the engine's process id.

// The chat engine whose process id the receipts and diagnostics report.
void attach_engine(std::weak_ptr<const tolvar::engine::EngineSupervisor> engine);
void detach_engine();
void attach_engine_host(std::shared_ptr<tolvar::engine::EngineHost> host);
void detach_engine_host();
// The attached host, or InferenceUnavailable "the model engine is not set up".
Result<std::shared_ptr<tolvar::engine::EngineHost>> engine_host();

// The engine process itself while it is ready (never the parent-death
// sitter in front of it); nothing when none is attached or ready.
std::optional<std::uint32_t> engine_pid();

// --- The configured model.

// Proves the file against the qualified digest, trusting a matching stamp,
// and keeps it as the configured model; a failure forgets the configured one.
std::expected<ModelIdentity, engine::VerifyFailure> configure_qualified_engine(const std::filesystem::path& model);
std::expected<ModelIdentity, engine::VerifyFailure> reconnect_stored_model(const std::filesystem::path& model);
void set_configured_model(engine::VerifiedModel model, std::filesystem::path path);
void clear_engine();
// Before every request: the configured file unchanged, or a fallback model.
Result<> check_configured_model();

// How engine and provider failures read to a person asking.
CoreError engine_error_reason(CoreError error);
CoreError provider_error_reason(const providers::ProviderError& error);

// --- Identity and state.
std::optional<ModelIdentity> configured_model_identity();
std::optional<ModelIdentity> verified_engine_identity_for(const std::filesystem::path& path);
// Reads only the stamp, never the model file's contents.
std::optional<ModelIdentity> stored_model_identity_if_proved(const std::filesystem::path& path);
bool stored_model_check_needs_worker(const std::filesystem::path& path);
ModelState model_state();
std::optional<ModelIdentity> answering_model_identity();
// As answering_model_identity, but nothing for the qualified model file.
std::optional<ModelIdentity> fallback_model_identity();

// --- Installing the file.

// Copies a picked file into "model.gguf" once it and its copy are proved.
// The probe defaults to the real free-space probe.
Result<engine::VerifiedModel> select_qualified_model(const std::filesystem::path& source, const DataPaths& paths,
                                                     std::string_view expected,
                                                     startup::disk_space::SpaceProbe* probe = nullptr);
// Places the shipped copy when the data folder has no model file: true when
// it installed one, false when there was nothing to do.
Result<bool> install_bundled_model_at(const std::filesystem::path& data_dir, const std::filesystem::path& program,
                                      startup::disk_space::SpaceProbe* probe = nullptr);

enum class StartUpEngineOutcome : std::uint8_t {
    no_model_selected,
    bundled_model_preparing,
    not_found,
    verifying_stored_model
};
StartUpEngineOutcome start_up_engine_outcome(const std::filesystem::path& data_dir,
                                             const std::filesystem::path& engine_program, bool placing);

}  // namespace tolvar::inference
