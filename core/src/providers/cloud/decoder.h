// Decoder: what a chat-server turn needs of a chat stream decoder. The turn
// feeds it the payloads of the server's event stream, one at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/types.h"

namespace tolvar::providers::cloud {

class Decoder {
public:
    virtual ~Decoder() = default;
    // True when the payload was the end marker.
    virtual ProviderResult<bool> handle(std::string_view payload, StreamSink& sink) = 0;
    virtual std::optional<FinishReason> finish_reason() const = 0;
    virtual std::string text() const = 0;
    virtual std::string reasoning() const = 0;
    virtual std::vector<ToolCall> tool_calls() const = 0;
    virtual std::optional<Usage> usage() const = 0;
};

}  // namespace tolvar::providers::cloud
