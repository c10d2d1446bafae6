// ipc-call: calls one command of a running app over its headless socket;
// with --channel NAME the argument NAME is a channel whose frames are
// printed as JSON lines, as they arrive, until its end mark.
#include <chrono>
#include <iostream>

#include "command.h"
#include "ipc_client.h"

namespace tolvar::tool {
namespace cmd_ipc {

namespace {

// Sorts the two options out of the arguments, leaving two or three positional words, then
// connects, sends one call and prints its answer under "ok" or "err". If a channel was asked for
// and the call succeeded, it keeps polling the same client for that channel's frames until the end
// mark or a time limit. Unreadable or unsuitable JSON arguments give exit code 2 before the call
// is sent; a failed connection, a failed call or a channel that does not end gives 1.
int ipc_call(const Args& args) {
    std::string window = "main";
    std::optional<std::string> channel_arg;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An option standing last has no value, so it falls through to the positional words: in
        // "FOLDER COMMAND --channel" the third word is then parsed as the JSON arguments and
        // refused.
        if (args[i] == "--window" && i + 1 < args.size()) window = args[++i];
        else if (args[i] == "--channel" && i + 1 < args.size()) channel_arg = args[++i];
        else rest.push_back(args[i]);
    }
    if (rest.size() < 2 || rest.size() > 3) return usage_error("ipc-call");
    auto parsed_args = rest.size() == 3 ? json::parse(rest[2]) : json::Parsed<json::Value>(json::Value::object());
    if (!parsed_args) {
        std::cerr << "ipc-call: arguments: " << parsed_args.error().text() << "\n";
        return 2;
    }
    auto client = IpcClient::connect(rest[0], window);
    if (!client) {
        std::cerr << "ipc-call: " << client.error() << "\n";
        return 1;
    }
    // The same id goes into the marker string and into the frame lookups below, so the two must
    // stay equal; with 1 the argument becomes "__CHANNEL__:1".
    constexpr std::uint32_t channel_id = 1;
    if (channel_arg) {
        if (!parsed_args->is_object()) {
            std::cerr << "ipc-call: --channel needs the arguments as a JSON object\n";
            return 2;
        }
        (*parsed_args)[*channel_arg] = "__CHANNEL__:" + std::to_string(channel_id);
    }
    auto reply = client->call(rest[1], *parsed_args);
    json::Value out = json::Value::object();
    out[reply.ok ? "ok" : "err"] = reply.value;
    print(out);
    if (channel_arg && reply.ok) {
        std::size_t printed = 0;
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(30);
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            // The short wait returns control about ten times a second, so frames can be printed
            // while the channel is still open.
            ended = client->wait_for_end(channel_id, std::chrono::milliseconds(100));
            const auto& frames = client->frames(channel_id);
            // The count is kept across passes, so a pass prints just the new tail. It runs after
            // the wait has set the end flag, so frames that came together with the end mark are
            // still printed.
            for (; printed < frames.size(); ++printed) print(frames[printed]);
        }
        if (!ended) {
            std::cerr << "ipc-call: the channel did not end\n";
            return 1;
        }
    }
    return reply.ok ? 0 : 1;
}

const ToolCommand command("ipc-call", "FOLDER COMMAND [ARGS_JSON] [--window LABEL] [--channel NAME]", ipc_call);

}  // namespace

}  // namespace cmd_ipc
}  // namespace tolvar::tool
