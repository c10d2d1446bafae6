// What a tool is: the interface every callable tool implements, the record
// it describes itself with, and the pure checks on those records and on call arguments.
//
// One rule: a tool object never changes once made and keeps no per-call
// state; several reply threads may run the same tool at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace tolvar::tools {

enum class Platform : std::uint8_t { mac, windows, linux_, ios, android };
enum class Effect : std::uint8_t { info, read, write };

std::string_view json_name(Platform);
std::string_view json_name(Effect);
std::optional<Effect> effect_from_name(std::string_view);

// The platform this build runs on.
inline constexpr Platform this_platform = Platform::linux_;

struct ToolSource {
    enum class Kind : std::uint8_t { built_in, mcp, open_api };
    Kind kind = Kind::built_in;
    std::string id;  // the server id or the API id; empty for built_in

    static ToolSource built_in() { return {}; }
    static ToolSource mcp(std::string server_id) { return {Kind::mcp, std::move(server_id)}; }
    static ToolSource open_api(std::string api_id) { return {Kind::open_api, std::move(api_id)}; }
    bool operator==(const ToolSource& other) const {
        return kind == other.kind && (kind == Kind::built_in || id == other.id);
    }
};
// {"kind": …, "server_id"|"api_id": …}
json::Value to_json(const ToolSource&);
// "builtin", "mcp:ID", "openapi:ID": the action log's column.
std::string stored_text(const ToolSource&);

struct ToolSpec {
    ToolSource source;
    std::string name;
    std::string title;
    std::string description;
    std::vector<Platform> platforms;
    json::Value parameters;
    Effect effect = Effect::info;
};
// Every field equal, the schema by json_equal.
bool same_spec(const ToolSpec& a, const ToolSpec& b);

struct CallContext {
    std::string thread_id;
    std::int64_t now_ms = 0;
    std::int32_t utc_offset_minutes = 0;
    Platform platform = this_platform;
};

struct ToolOutput {
    std::string text;     // what the model reads, wrapped by for_model first
    std::string summary;  // one short line for the action log
};

using RunResult = std::expected<ToolOutput, std::string>;

class Tool {
public:
    virtual ~Tool() = default;
    virtual const ToolSpec& spec() const = 0;
    // What this call will do, in the person's terms; never fails.
    virtual std::string describe(const json::Value& arguments) const = 0;
    // An error is a short lower-case phrase without a final full stop.
    virtual RunResult run(const CallContext& context, const json::Value& arguments) const = 0;
};
using ToolPtr = std::shared_ptr<const Tool>;

inline constexpr std::size_t max_name_bytes = 64;
inline constexpr std::size_t max_title_chars = 80;
inline constexpr std::size_t max_description_chars = 1024;

// The OpenAI function form sent in a request's "tools" list.
json::Value wire(const ToolSpec&);
// The tools_list form: source, name, title, description, platforms,
// parameters, effect.
json::Value to_json(const ToolSpec&);
// The first failure, as a sentence naming the tool.
std::expected<void, std::string> check(const ToolSpec&);
// The first failure of the model's arguments against the tool's parameter schema.
std::expected<void, std::string> check_arguments(const ToolSpec&, const json::Value& arguments);

// Same kind and content; numbers by how they are held (1 and 1.0 differ);
// object members in any order.
bool json_equal(const json::Value& a, const json::Value& b);

}  // namespace tolvar::tools
