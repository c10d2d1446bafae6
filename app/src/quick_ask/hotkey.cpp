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
    if (!enabled) {
        if (state.registered) shell::unregister_global_shortcut(*state.registered);
        state.registered.reset();
        state.blocked.store(false);
        return;
    }
    if (state.registered == accel) {
        state.blocked.store(false);
        return;
    }
    auto done = state.registered ? shell::replace_global_shortcut(*state.registered, accel)
                                 : shell::register_global_shortcut(accel);
    if (done) {
        state.registered = accel;
        state.blocked.store(false);
    } else {
        // A refused change keeps the shortcut held before it.
        fmt::print(stderr, "quick ask hotkey: {}\n", done.error());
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
