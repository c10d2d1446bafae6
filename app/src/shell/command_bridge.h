// The bridge between the page and the command layer.
//
// The page calls `window.webkit.messageHandlers.tolvar.postMessage(message)`
// with a JSON-serialisable message; the call answers a Promise. The shell
// hands the message, as JSON text, to the one command handler installed with
// set_command_handler, together with a Reply. The handler (the IPC
// dispatcher) must call exactly one of resolve or reject, from any thread;
// resolve's JSON text becomes the Promise's value, reject's text the
// rejection's message (the page parses it as JSON). Without a handler every
// call is rejected. evaluate_in pushes script (channel events) into a page.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tolvar::shell::bridge {

// The name of the script message handler that carries command calls.
inline constexpr std::string_view handler_name = "tolvar";

struct Reply {
    std::function<void(std::string json)> resolve;
    std::function<void(std::string json)> reject;
};

// window_label is the calling window ("main", "quick-ask").
using CommandHandler = std::function<void(const std::string& window_label, std::string message_json, Reply reply)>;

void set_command_handler(CommandHandler handler);

// Runs script in the page of the window labelled label; from any thread.
// Dropped when the window is gone.
void evaluate_in(std::string label, std::string script);

// Used by the web view: the installed handler, or one that rejects.
void dispatch(const std::string& window_label, std::string message_json, Reply reply);

}  // namespace tolvar::shell::bridge
