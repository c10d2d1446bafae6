/*
 * Routes a global shortcut press to quick ask or to a clipboard capture, after asking the app lock
 * whether that path is refused. A capture travels from the clipboard through trimming to the feed,
 * which hands it to the page that subscribed by the command registered here.
 */
#include "quick_capture/capture.h"

#include <gtk/gtk.h>

#include "app_lock/app_lock.h"
#include "quick_ask/hotkey.h"
#include "quick_capture/hotkey.h"
#include "shell/focus.h"
#include "shell/global_shortcut.h"
#include "utf8.h"

namespace tolvar::quick_capture {

namespace {

// Main thread: GTK's clipboard answers through a nested loop.
std::optional<std::string> clipboard_text() {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return std::nullopt;
    // The text is a copy that must be freed; null means the clipboard holds none.
    gchar* read = gtk_clipboard_wait_for_text(clipboard);
    if (!read) return std::nullopt;
    std::string text(read);
    g_free(read);
    return text;
}

// With no lock state registered, nothing is refused.
bool refused(ipc::Host& app, std::string_view name) {
    auto lock = app.states().get<app_lock::AppLockState>();
    return lock && app_lock::AppLock(lock).refusal(name).has_value();
}

ipc::Outcome events(ipc::Invocation& in) {
    auto feed = TRY(in.state<QuickCaptureFeed>("feed"));
    auto channel = TRY(in.channel("onEvent"));
    feed->subscribe(std::move(channel));
    return json::Value(nullptr);
}

}  // namespace

std::optional<std::string> capture_text(std::string_view clipboard) {
    return utf8::trimmed_prefix(clipboard, longest_capture_chars);
}

void on_shortcut(ipc::Host& app, const std::string& pressed) {
    // The capture shortcut is fixed and the quick-ask one may never equal
    // it, so the fixed one decides without waiting on quick ask's state.
    if (!shell::same_shortcut(pressed, shortcut)) {
        if (refused(app, quick_ask_gate_name)) return;
        quick_ask::on_hotkey(app);
        return;
    }
    // The gate is the subscribing command's own name, so presses and subscriptions are locked by
    // the same rule.
    if (refused(app, "quick_capture_events")) {
        shell::bring_main_forward();
        return;
    }
    auto text = clipboard_text();
    shell::bring_main_forward();
    auto feed = app.states().get<QuickCaptureFeed>();
    if (!feed) return;
    // A clipboard with no usable text is still delivered, as none, so the page learns of the
    // press.
    feed->deliver(text ? capture_text(*text) : std::nullopt);
}

void register_quick_capture_commands(ipc::BodyRegistry& registry) {
    registry.add("quick_capture_events", events);
}

}  // namespace tolvar::quick_capture
