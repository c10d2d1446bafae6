// A tool server's stored tools as registry tools: safe "mcp_" names, cleaned
// argument schemas, titles and descriptions (build_tools), the handle that
// one registration's tools share with its session, and the call itself.
//
// One rule: the session lock is held only to read, make or replace the
// session (a handshake runs under it); a call runs without it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "secrets/store.h"
#include "tools/mcp/client.h"
#include "tools/spec.h"

namespace tolvar::tools::mcp {

inline constexpr std::size_t most_schema_bytes = 20'000;
inline constexpr std::string_view token_unreadable = "The sign-in token could not be read from the login keyring.";

// "provider-key:mcp-{id}": where a server's sign-in token is kept.
std::string token_item(std::string_view server_id);

class ServerHandle {
public:
    ServerHandle(std::string id, std::string name, std::string url, bool has_token, secrets::SharedSecretStore secrets,
                 McpClient client);

    McpResult<McpTarget> target() const;
    McpResult<CallOutput> call(std::string_view tool, const json::Value& arguments) const;

    const std::string& id() const { return id_; }
    const std::string& name() const { return name_; }

private:
    std::string id_, name_, url_;
    bool has_token_;
    secrets::SharedSecretStore secrets_;
    McpClient client_;
    mutable std::mutex session_lock_;
    mutable std::optional<McpSession> session_;
};
using SharedServerHandle = std::shared_ptr<const ServerHandle>;

class McpTool final : public Tool {
public:
    McpTool(ToolSpec spec, std::string tool_name, SharedServerHandle handle)
        : spec_(std::move(spec)), tool_name_(std::move(tool_name)), handle_(std::move(handle)) {}

    const ToolSpec& spec() const override { return spec_; }
    std::string describe(const json::Value& arguments) const override;
    RunResult run(const CallContext& context, const json::Value& arguments) const override;

    const std::string& tool_name() const { return tool_name_; }

private:
    ToolSpec spec_;
    std::string tool_name_;
    SharedServerHandle handle_;
};

// The registry name's cleaned part: lower-case ASCII letters and digits, any
// other run one "_", none at the ends.
std::string clean_name(std::string_view remote);
// The schema the model sees.
json::Value clean_schema(const json::Value& input_schema);
// One McpTool per usable remote tool, in list order; never fails.
std::vector<ToolPtr> build_tools(const SharedServerHandle& handle, const std::vector<RemoteTool>& remote);

}  // namespace tolvar::tools::mcp
