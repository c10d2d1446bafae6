#include "commands/pickers.h"

#include <gtk/gtk.h>

#include <chrono>
#include <memory>

#include "chat_app/chat_app.h"
#include "shell/main_queue.h"
#include "utf8.h"

namespace tolvar::commands::pickers {

namespace {

using ipc::Invocation;
using ipc::Outcome;

constexpr std::chrono::milliseconds clipboard_budget{1'000};

json::Value granted(const tools::FolderGrant& grant) {
    auto root = grant.root();
    return root ? json::Value(utf8::lossy(root->native())) : json::Value(nullptr);
}

Outcome folder_get(Invocation& in) {
    auto app = TRY(in.state<chat_app::ChatApp>("app"));
    return granted(*app->folder_grant);
}

Outcome folder_set(Invocation& in) {
    auto app = TRY(in.state<chat_app::ChatApp>("app"));
    auto path = TRY(in.optional_arg<std::string>("path"));
    if (auto set = app->folder_grant->set(path); !set)
        return std::unexpected(ipc::CommandFailure(CoreError(errors::InvalidChatOperation{set.error()})));
    return granted(*app->folder_grant);
}

Outcome clipboard_read(Invocation&) {
    // GTK is touched on the main thread only; an answer later than the budget counts as none.
    auto text = std::make_shared<std::optional<std::string>>();
    bool in_time = shell::run_on_main_within(
        [text] {
            GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            if (!clipboard) return;
            gchar* read = gtk_clipboard_wait_for_text(clipboard);
            if (!read) return;
            *text = std::string(read);
            g_free(read);
        },
        clipboard_budget);
    if (!in_time || !*text) return json::Value(nullptr);
    auto answer = clipboard_answer(**text);
    return answer ? json::Value(*answer) : json::Value(nullptr);
}

}  // namespace

std::optional<std::string> clipboard_answer(std::string_view text) {
    return utf8::trimmed_prefix(text, clipboard_max_chars);
}

void register_picker_commands(ipc::BodyRegistry& registry) {
    registry.add("pickers_folder_get", folder_get);
    registry.add("pickers_folder_set", folder_set);
    registry.add("pickers_clipboard_read", clipboard_read);
}

}  // namespace tolvar::commands::pickers
