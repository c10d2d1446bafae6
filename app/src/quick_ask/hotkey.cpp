#include "quick_ask/hotkey.h"

#include <cstdio>

#include <fmt/core.h>

#include "shell/global_shortcut.h"

namespace tolvar::quick_ask {

void set_hotkey(QuickAskState& state, bool enabled, const std::string& accel) {
    std::lock_guard lock(state.mutex);
    shell::record_shortcut_call(fmt::format("quick ask set {} {}", enabled ? "on" : "off", accel));
    if (state.registered && (!enabled || *state.registered != accel)) {
        shell::unregister_global_shortcut(*state.registered);
        state.registered.reset();
    }
    state.blocked.store(false);
    if (!enabled || state.registered) return;
    if (auto done = shell::register_global_shortcut(accel); done) {
        state.registered = accel;
    } else {
        fmt::print(stderr, "quick ask hotkey: {}\n", done.error());
        state.blocked.store(true);
    }
}

void on_hotkey(ipc::Host&) {
    fmt::print(stderr, "quick ask window: the quick-ask window is not in this build\n");
    std::fflush(stderr);
}

}  // namespace tolvar::quick_ask
