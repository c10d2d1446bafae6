// Server-sent events of a streamed chat completion: SseParser cuts bytes into
// event payloads, ChatStreamDecoder turns payloads into text and reasoning
// events and collects tool calls, the finish reason and the counts.
//
// One rule: only a payload that is not JSON, or that carries an "error"
// member, fails the stream; every other mismatch is skipped, so an engine or
// server with extra or missing members still streams. A payload is read
// straight off its text, never built into a tree, and refused wherever the
// strict JSON reader would refuse it, and for bytes that are not UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/cloud/decoder.h"
#include "providers/types.h"
#include "utf8.h"

namespace tolvar::engine::sse {

class SseParser {
public:
    // The payloads the bytes complete, in order; keeps partial lines and
    // events for the next feed.
    std::vector<std::string> feed(std::string_view bytes);

    // The same payloads handed one at a time to on_payload(std::string_view),
    // each valid only during its call: an event of one data line is handed
    // where it lies in bytes, uncopied. When on_payload returns false the
    // rest of bytes is dropped and false comes back.
    template <class F>
    bool each(std::string_view bytes, F&& on_payload) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const std::size_t newline = bytes.find('\n', at);
            if (newline == std::string_view::npos) {
                line_.append(bytes.substr(at));
                break;
            }
            auto payload = take_line(bytes.substr(at, newline - at));
            at = newline + 1;
            if (payload && !on_payload(*payload)) return false;
        }
        keep_pending();
        return true;
    }

private:
    // One whole line (its newline gone); the payload when it ends an event.
    std::optional<std::string_view> take_line(std::string_view raw);
    // The event so far into storage of its own before the fed bytes go.
    void keep_pending();

    std::string line_;
    std::string pending_;  // the event's data lines so far, joined by "\n"
    std::optional<std::string_view> in_place_;  // or its one data line, still in the fed bytes
    std::string repaired_;
    bool has_data_ = false;
    bool handed_ = false;  // the last payload was handed out and is dropped at the next line
};

class ChatStreamDecoder final : public providers::cloud::Decoder {
public:
    providers::ProviderResult<bool> handle(std::string_view payload, providers::StreamSink& sink) override;
    std::optional<providers::FinishReason> finish_reason() const override { return finish_; }
    std::string text() const override { return text_; }
    std::string reasoning() const override { return reasoning_; }
    std::vector<providers::ToolCall> tool_calls() const override;
    std::optional<providers::Usage> usage() const override;
    bool done() const { return done_; }

private:
    struct PartialCall {
        std::string id;
        std::string name;
        std::string arguments;
    };

    std::optional<double> prompt_ms_;
    std::string text_;
    std::string reasoning_;
    std::optional<providers::FinishReason> finish_;
    std::optional<std::uint32_t> prompt_tokens_;
    std::optional<std::uint32_t> completion_tokens_;
    std::optional<float> tps_;
    std::map<std::size_t, PartialCall> calls_;
    bool done_ = false;
    // Scratch of the reader, kept so its room is reused: the member names of
    // the open objects, and the decoded ones among them that had escapes.
    std::vector<std::string_view> keys_;
    std::deque<std::string> decoded_keys_;
};

}  // namespace tolvar::engine::sse
