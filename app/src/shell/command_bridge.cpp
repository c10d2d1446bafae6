/*
 * Passes page calls to the one installed handler, and scripts back to a window's page through the
 * main queue.
 */
#include "shell/command_bridge.h"

#include <webkit2/webkit2.h>

#include <mutex>

#include "shell/main_queue.h"
#include "shell/runtime.h"

namespace tolvar::shell::bridge {
namespace {
std::mutex handler_mutex;
CommandHandler installed;
}  // namespace

void set_command_handler(CommandHandler handler) {
    std::lock_guard lock(handler_mutex);
    installed = std::move(handler);
}

void dispatch(const std::string& window_label, std::string message_json, Reply reply) {
    CommandHandler handler;
    {
        // Copied under the lock and called outside it, so a slow handler blocks no other call and
        // may itself replace the handler.
        std::lock_guard lock(handler_mutex);
        handler = installed;
    }
    // The inner quotes make this a JSON string, as the page parses the rejection.
    if (!handler) return reply.reject("\"the command layer is not installed\"");
    handler(window_label, std::move(message_json), std::move(reply));
}

void evaluate_in(std::string label, std::string script) {
    post_to_main([label = std::move(label), script = std::move(script)] {
        // Looked up when the work runs, since the window may have gone after the script was
        // queued.
        Window* window = runtime().windows.find(label);
        if (!window || !window->view) return;
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
}

}  // namespace tolvar::shell::bridge
