/*
 * Keeps the registered desktop shortcut in step with the setting and reacts to its press.
 * set_hotkey records in the shared state what is held and whether the last registration was
 * refused; on_hotkey moves the terms check to a thread of its own before showing the window.
 */
#include "quick_ask/hotkey.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "quick_ask/terms.h"
#include "quick_ask/window.h"
#include "shell/global_shortcut.h"
#include "shell/web_view.h"
#include "startup/state.h"
#include "thread_name.h"

namespace tolvar::quick_ask {

void set_hotkey(QuickAskState& state, bool enabled, const std::string& accel) {
    std::lock_guard lock(state.mutex);
    shell::record_shortcut_call(fmt::format("quick ask set {} {}", enabled ? "on" : "off", accel));
    // Going from "Ctrl+J" to "Ctrl+K" releases the first here and registers the second below; the
    // same text while enabled skips this and returns early, still held.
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
        // Nothing is held after a refusal, so a later call with the same text tries again.
        state.blocked.store(true);
    }
}

void on_hotkey(ipc::Host& app) {
#ifdef TOLVAR_TEST_HOOKS
    if (shell::startup_timing()) shell::timing_mark("tolvar-quick-ask", "pressed", shell::now_epoch_ms());
#endif
    ipc::Host* host = &app;
    // The terms check waits on the store's lock: never on the main thread.
    try {
        std::thread([host] {
            thread_name::set_current("tolvar-quick-ask");
            auto store = host->states().get<startup::Store>();
            if (store && terms_accepted_now(*store)) show_window(*host);
        }).detach();
    } catch (const std::system_error&) {
        // No thread, no window: the press does nothing.
    }
}

}  // namespace tolvar::quick_ask
