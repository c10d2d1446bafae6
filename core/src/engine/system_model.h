// The system's own on-device model: its ids, its availability, the one
// refusal text form, and a stream that makes it answer like any other chat
// back-end (one instructions-plus-prompt call whose growing snapshots become
// text pieces). Linux offers no such model, so the app sets none; the ids are
// still told apart from engine models everywhere.
//
// One rule: every failure of the system model reaches the caller as
// Unavailable holding "system:{code}:{id}", sent as Failed after Started.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/client.h"
#include "providers/types.h"

namespace tolvar::engine {

enum class SystemStatus : std::uint8_t { ready, turnOn, unsupported, downloading, needsDownload };

std::string_view text(SystemStatus status);  // "ready", "turnOn", …

// Receives the whole answer so far each time it grows; false stops the answer.
using SnapshotCallback = std::function<bool(std::string_view snapshot)>;

class SystemModelBackend {
public:
    virtual ~SystemModelBackend() = default;
    virtual SystemStatus availability() = 0;
    // One answer; nothing on success, else the system's error word ("busy",
    // "toolong", "language", "declined" or another text).
    virtual std::optional<std::string> respond(std::string_view instructions, std::string_view prompt,
                                               const SnapshotCallback& snapshot) = 0;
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
    // The model that answers a request for model_id: from this one down
    // through the first alias of that id at each step; this one when none is.
    const SystemModel& resolve(std::string_view model_id) const;

    // Like ChatProvider::stream: Started, then the pieces and Finished, or
    // Failed with the refusal text.
    providers::ProviderResult<providers::StreamOutcome> stream(const providers::ChatRequest& request,
                                                               providers::StreamSink& sink,
                                                               const providers::CancelPair& cancel) const;
};

namespace system_model {

// "system-apple-intelligence", "system-gemini-nano", "system-gemini-nano-fast", "system-phi-silica".
bool is_system_model_id(std::string_view id);
// "system:{code}:{id}".
std::string refusal_code(std::string_view code, std::string_view model_id);
// "off" for turnOn, "unsupported", "preparing" for downloading and needsDownload.
std::string_view refusal_word(SystemStatus status);
// "busy", "toolong" and "language" as they are; every other word "declined".
std::string_view respond_error_code(std::string_view word);

struct SystemCall {
    std::string instructions;
    std::string prompt;
};
// The request's messages as the one call the system model takes: the
// system texts as instructions, the rest as "Person: "/"Tolvar: " lines
// ending in "Tolvar:".
SystemCall build_call(const std::vector<providers::ChatMessage>& messages);
// The part of `snapshot` after its longest common prefix (by characters)
// with `so_far`.
std::string_view new_piece(std::string_view so_far, std::string_view snapshot);

}  // namespace system_model

// A quarter of the characters, rounded up, as token ids 0, 1, 2, ….
class EstimateTokens final : public Tokenize {
public:
    providers::ProviderResult<std::vector<std::uint32_t>> tokenize(std::string_view text) const override;
};

}  // namespace tolvar::engine
