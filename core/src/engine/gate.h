// The engine gate: what the chat service asks of the engine (a ready engine
// for a model, a peek at the running one, holds, and a thread's prompt-cache
// slot), and the ReadyEngine handle it hands out. The engine host implements
// it; the declaration moves to the chat service when that exists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core_error.h"
#include "engine/client.h"

namespace tolvar::engine {

// A snapshot of a running engine; valid only while that engine runs.
struct ReadyEngine {
    std::string model;
    std::optional<EngineEndpoint> endpoint;  // absent for a system model
    std::shared_ptr<const Tokenize> tokenizer;
    std::uint32_t ctx = 0;
    bool vision = false;
    // The window positions one picture takes with the loaded projector; 0
    // when the engine did not say.
    std::uint32_t picture_tokens = 0;
    // How many pictures one request may carry within the engine's memory
    // bound; 0 when the engine did not say.
    std::uint32_t pictures_in_memory = 0;

    static ReadyEngine over_http(std::string model, std::uint32_t ctx, bool vision, EngineEndpoint endpoint);
};

// Anything whose destruction ends a hold.
class GateHold {
public:
    virtual ~GateHold() = default;
};

class EngineGate {
public:
    virtual ~EngineGate() = default;
    virtual Result<ReadyEngine> ensure_ready(const std::optional<std::string>& model) = 0;
    virtual std::optional<ReadyEngine> peek() = 0;
    virtual std::optional<std::uint32_t> planned_ctx() = 0;
    virtual std::optional<std::uint64_t> take_last_load_ms() = 0;
    virtual void restore_slot(std::string_view model, std::string_view thread) = 0;
    virtual void save_slot(std::string_view model, std::string_view thread) = 0;
    virtual void clear_slot_for_thread(std::string_view thread) = 0;
    virtual std::unique_ptr<GateHold> hold() = 0;
};

}  // namespace tolvar::engine
