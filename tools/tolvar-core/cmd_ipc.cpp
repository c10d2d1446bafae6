// ipc-call: calls one command of a running app over its headless socket.
#include <iostream>

#include "command.h"
#include "ipc_client.h"

namespace tolvar::tool {

namespace {

int ipc_call(const Args& args) {
    std::string window = "main";
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--window" && i + 1 < args.size()) window = args[++i];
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
    auto reply = client->call(rest[1], *parsed_args);
    json::Value out = json::Value::object();
    out[reply.ok ? "ok" : "err"] = reply.value;
    print(out);
    return reply.ok ? 0 : 1;
}

const ToolCommand command("ipc-call", "FOLDER COMMAND [ARGS_JSON] [--window LABEL]", ipc_call);

}  // namespace

}  // namespace tolvar::tool
