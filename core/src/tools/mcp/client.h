// The tool-server client: JSON-RPC 2.0 in single POSTs through the gated
// transport (connect, paged tool listing, one call), answers read as JSON,
// batches or event streams, and every failure made one McpError.
//
// One rule: the client holds no state; the session a connect gives belongs to
// its caller, and nothing here retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "egress/interfaces.h"
#include "json.h"

namespace tolvar::tools::mcp {

inline constexpr std::string_view protocol_version = "2025-11-25";
inline constexpr std::size_t most_answer_bytes = 2 * 1024 * 1024;
inline constexpr std::size_t most_tools = 64;
inline constexpr int most_pages = 5;
inline constexpr std::chrono::seconds connect_limit{10};
inline constexpr std::chrono::seconds answer_limit{30};
inline constexpr std::chrono::seconds call_answer_limit{120};
inline constexpr std::chrono::seconds read_limit{60};
// A whole answer, however its bytes trickle in: a server that keeps the
// stream open with keep-alive comments or a byte a second is cut off here.
inline constexpr std::chrono::seconds whole_answer_limit{30};
inline constexpr std::chrono::seconds whole_call_limit{300};
inline constexpr std::string_view not_text_line = "[content that is not text was left out]";

enum class ServerHealth : std::uint8_t { unchecked, ok, unreachable, sign_in_failed, not_mcp };
std::string_view word(ServerHealth health);
// Any text but the four failure words and "ok" reads as unchecked.
ServerHealth health_from_word(std::string_view word);

struct McpTarget {
    std::string name;
    std::string url;
    std::optional<std::string> token;
};

struct McpSession {
    std::string protocol_version;
    std::optional<std::string> session_id;
};

struct RemoteTool {
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    json::Value input_schema;
};
// {"name","title","description","inputSchema"}, null for a missing text.
json::Value to_json(const RemoteTool& tool);
json::Value to_json(const std::vector<RemoteTool>& tools);
// The stored list: name and inputSchema required, other members ignored.
json::Parsed<std::vector<RemoteTool>> read_tools(std::string_view text);

struct CallOutput {
    std::string text;
    bool is_error = false;
};

class McpError {
public:
    enum class Kind : std::uint8_t {
        Blocked,
        Declined,
        QuestionTimedOut,
        NotRecorded,
        BadAddress,
        Unreachable,
        TimedOut,
        SignInRefused,
        NotMcp,
        Failed,
        TooLarge,
        SessionEnded,
    };
    McpError(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}

    Kind kind() const { return kind_; }
    // The short text a failed tool call gives.
    std::string reason() const;
    // The word and sentence a failed check stores.
    std::pair<ServerHealth, std::string> health() const;
    // The consent, ledger and address refusals as the core's errors.
    std::optional<CoreError> as_core() const;

    friend bool operator==(const McpError&, const McpError&) = default;

private:
    Kind kind_;
    std::string message_;
};

template <class T>
using McpResult = std::expected<T, McpError>;

// The answer sink: at most 2 MiB of body, the status and the two headers.
class Collect final : public egress::Sink {
public:
    egress::Fetched<> begin(bool, std::optional<std::uint64_t>) override { return {}; }
    egress::Fetched<> chunk(std::string_view bytes) override;
    egress::Fetched<> status(std::uint16_t code, std::optional<std::uint64_t>) override;
    egress::Fetched<> headers(const std::optional<std::string>& content_type,
                              const std::optional<std::string>& session_id) override;

    std::string body;
    bool over_limit = false;
    std::optional<std::uint16_t> code;
    std::optional<std::string> content_type;
    std::optional<std::string> session_id;
};

struct Reply {
    std::string body;
    std::optional<std::string> content_type;
    std::optional<std::string> session_id;
};

// The result of the message with id `id` among the reply's messages.
McpResult<json::Value> read_reply(const Reply& reply, std::int64_t id);

class McpClient {
public:
    explicit McpClient(egress::SharedTransport transport) : transport_(std::move(transport)) {}

    McpResult<McpSession> connect(const McpTarget& target) const;
    McpResult<std::vector<RemoteTool>> list_tools(const McpTarget& target, const McpSession& session, bool again) const;
    McpResult<CallOutput> call_tool(const McpTarget& target, const McpSession& session, std::string_view name,
                                    const json::Value& arguments, bool again) const;

private:
    struct Post {
        const McpSession* session = nullptr;
        egress::req::McpStep step = egress::req::McpStep::connect;
        bool again = false;
        std::uint32_t masked_items = 0;
        bool unmasked = false;
    };
    McpResult<Reply> post(const McpTarget& target, const json::Value& message, const Post& how) const;

    egress::SharedTransport transport_;
};

}  // namespace tolvar::tools::mcp
