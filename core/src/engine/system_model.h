// The system's own on-device model: its ids, its availability and the one
// refusal text form. Linux offers no such model, so the app sets none; the
// ids are still told apart from engine models everywhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/client.h"

namespace tolvar::engine {

enum class SystemStatus : std::uint8_t { ready, turnOn, unsupported, downloading, needsDownload };

std::string_view text(SystemStatus status);  // "ready", "turnOn", …

class SystemModelBackend {
public:
    virtual ~SystemModelBackend() = default;
    virtual SystemStatus availability() = 0;
    // True when the system began fetching its model; none here can.
    virtual bool start_download() { return false; }
    // The backend's own download state; 2 ends a request.
    virtual std::uint8_t download_state() { return 0; }
};

struct SystemModel {
    std::vector<std::shared_ptr<SystemModel>> aliases;
    std::string id;
    std::shared_ptr<SystemModelBackend> backend;
    // Keeps a second download request from reaching the backend while one runs.
    std::shared_ptr<std::atomic<bool>> download_requested = std::make_shared<std::atomic<bool>>(false);

    // This model or one of its direct aliases with exactly that id.
    const SystemModel* find(std::string_view model_id) const;
};

namespace system_model {

// "system-apple-intelligence", "system-gemini-nano", "system-gemini-nano-fast", "system-phi-silica".
bool is_system_model_id(std::string_view id);
// "system:{code}:{id}".
std::string refusal_code(std::string_view code, std::string_view model_id);
// "off" for turnOn, "unsupported", "preparing" for downloading and needsDownload.
std::string_view refusal_word(SystemStatus status);

}  // namespace system_model

// A quarter of the characters, rounded up, as token ids 0, 1, 2, ….
class EstimateTokens final : public Tokenize {
public:
    providers::ProviderResult<std::vector<std::uint32_t>> tokenize(std::string_view text) const override;
};

}  // namespace tolvar::engine
