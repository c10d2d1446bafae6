#include "inference/qualified_model.h"

#include <mutex>

#include "engine/supervisor.h"

namespace tolvar::inference {
namespace {

std::mutex attached_mutex;
std::weak_ptr<const engine::EngineSupervisor> attached;

}  // namespace

void attach_engine(std::weak_ptr<const engine::EngineSupervisor> engine) {
    std::lock_guard lock(attached_mutex);
    attached = std::move(engine);
}

void detach_engine() {
    std::lock_guard lock(attached_mutex);
    attached.reset();
}

std::optional<std::uint32_t> engine_pid() {
    std::shared_ptr<const engine::EngineSupervisor> engine;
    {
        std::lock_guard lock(attached_mutex);
        engine = attached.lock();
    }
    if (!engine) return std::nullopt;
    return engine->engine_pid();
}

}  // namespace tolvar::inference
