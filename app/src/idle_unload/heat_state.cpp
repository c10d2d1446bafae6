#include "idle_unload/heat_state.h"

namespace tolvar::idle_unload {

void register_heat_state_command(ipc::BodyRegistry& registry) {
    registry.add("heat_state", [](ipc::Invocation&) -> ipc::Outcome { return json::Value("none"); });
}

}  // namespace tolvar::idle_unload
