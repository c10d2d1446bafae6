// OpenApiTool: one stored operation of an imported API as a tool the local
// model may call. Every call is asked for (effect write) and leaves through
// the gated transport to the host read at import, with the model's
// arguments and nothing else.
#pragma once

#include <optional>
#include <string>

#include "egress/interfaces.h"
#include "openapi/parse.h"
#include "tools/spec.h"

namespace tolvar::openapi {

inline constexpr std::size_t max_answer_bytes = 200'000;

tools::ToolSpec spec_of(std::string_view api_id, const Operation& operation);

// The answer of one call: at most max_answer_bytes, the rest refused.
class Collect final : public egress::Sink {
public:
    egress::Fetched<> begin(bool, std::optional<std::uint64_t>) override { return {}; }
    egress::Fetched<> chunk(std::string_view bytes) override;
    egress::Fetched<> status(std::uint16_t code, std::optional<std::uint64_t>) override {
        status_code = code;
        return {};
    }
    std::string body;
    std::optional<std::uint16_t> status_code;
    bool too_large = false;
};

class OpenApiTool final : public tools::Tool {
public:
    OpenApiTool(std::string api_id, std::string api_name, std::string host, Operation operation,
                egress::SharedTransport transport);
    const tools::ToolSpec& spec() const override { return spec_; }
    // "Send {title} to {host} with {arguments}": the host is where the call goes.
    std::string describe(const json::Value& arguments) const override;
    tools::RunResult run(const tools::CallContext& context, const json::Value& arguments) const override;

    // The address and body a call with these arguments sends.
    std::string address(const json::Value& arguments) const;
    std::string body(const json::Value& arguments) const;

private:
    tools::ToolSpec spec_;
    std::string api_name_;
    std::string host_;
    Operation op_;
    egress::SharedTransport transport_;
};

// The sentence a failed call gives for a transport failure.
std::string_view failure_text(egress::FetchError error);

}  // namespace tolvar::openapi
