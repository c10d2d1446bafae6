// The memory-reading model and the engine host it runs on, as the rest of
// the core asks about them.
//
// One rule: the attached engine is held by a weak reference behind its own
// mutex; asking never keeps an engine alive. (Only the engine's process id
// is offered so far: the configured model, its proof and state come with the
// engine companions.)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace tolvar::engine {
class EngineSupervisor;
}

namespace tolvar::inference {

// The chat engine whose process id the receipts and diagnostics report.
void attach_engine(std::weak_ptr<const engine::EngineSupervisor> engine);
void detach_engine();

// The engine process itself while it is ready (never the parent-death
// sitter in front of it); nothing when none is attached or ready.
std::optional<std::uint32_t> engine_pid();

}  // namespace tolvar::inference
