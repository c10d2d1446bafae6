// The provider-neutral chat vocabulary: requests, messages, streamed events,
// outcomes, errors and cancel tokens.
//
// Every chat back-end (the local engine, the system model, the person's chat
// servers) speaks exactly these types, so a sink or a caller never learns
// which back-end answered. Nothing here talks to anything.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json.h"

namespace tolvar::send_manifest {
struct Manifest;
}

namespace tolvar::providers {

class ProviderId {
public:
    ProviderId() = default;
    explicit ProviderId(std::string text) : text_(std::move(text)) {}

    const std::string& as_str() const { return text_; }
    friend bool operator==(const ProviderId&, const ProviderId&) = default;

private:
    std::string text_;
};

enum class Role : std::uint8_t { system, user, assistant, tool };
std::string_view wire_name(Role role);  // "system", "user", "assistant", "tool"

struct ImagePart {
    std::string mime;
    std::string data;  // standard Base64, already encoded
};

struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // as the model wrote it; never parsed here
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ChatMessage {
    std::string content;
    std::vector<ToolCall> tool_calls;
    std::vector<ImagePart> image_parts;
    std::optional<std::string> tool_call_id;
    Role role = Role::user;

    // A plain message: no tool calls, no pictures, no tool-call id.
    static ChatMessage make(Role role, std::string text);
};

class FinishReason {
public:
    struct Stop { friend bool operator==(Stop, Stop) = default; };
    struct Length { friend bool operator==(Length, Length) = default; };
    struct ToolCalls { friend bool operator==(ToolCalls, ToolCalls) = default; };
    struct Cancelled { friend bool operator==(Cancelled, Cancelled) = default; };
    struct Other { std::string word; friend bool operator==(const Other&, const Other&) = default; };
    using Variant = std::variant<Stop, Length, ToolCalls, Cancelled, Other>;

    template <class T>
        requires std::constructible_from<Variant, T>
    FinishReason(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design, like the variant

    // Exactly "stop", "length" and "tool_calls" (case-sensitive); anything
    // else, the empty text included, is kept as Other.
    static FinishReason from_wire(std::string_view word);

    template <class T> bool is() const { return std::holds_alternative<T>(value_); }
    const Variant& value() const { return value_; }
    std::string debug_text() const;  // "Stop", "Other(\"x\")", … for logs and tests
    friend bool operator==(const FinishReason&, const FinishReason&) = default;

private:
    Variant value_;
};

struct Usage {
    std::optional<std::uint64_t> ttft_ms;
    std::optional<std::uint64_t> load_ms;
    std::uint32_t prompt = 0;
    std::uint32_t completion = 0;
    float tps = 0;
    friend bool operator==(const Usage&, const Usage&) = default;
};

// The refusal kind of the gated outbound transport that a chat-server turn
// carries in ProviderError::NothingSent.
enum class SendRefusal : std::uint8_t { Blocked, Declined, NoAnswer, LedgerUnwritable, BadAddress };
std::string_view name_of(SendRefusal refusal);

class ProviderError {
public:
    struct Unavailable { std::string detail; friend bool operator==(const Unavailable&, const Unavailable&) = default; };
    struct Busy { friend bool operator==(Busy, Busy) = default; };
    struct Http { std::uint16_t status = 0; std::string body; friend bool operator==(const Http&, const Http&) = default; };
    struct Connection { std::string detail; friend bool operator==(const Connection&, const Connection&) = default; };
    struct Protocol { std::string detail; friend bool operator==(const Protocol&, const Protocol&) = default; };
    struct UnknownModel { std::string model; friend bool operator==(const UnknownModel&, const UnknownModel&) = default; };
    struct Unreachable { std::string detail; friend bool operator==(const Unreachable&, const Unreachable&) = default; };
    struct KeyRejected { std::uint16_t status = 0; friend bool operator==(KeyRejected, KeyRejected) = default; };
    struct RateLimited { std::optional<std::uint64_t> retry_after_s; friend bool operator==(const RateLimited&, const RateLimited&) = default; };
    struct NothingSent { SendRefusal refusal{}; friend bool operator==(NothingSent, NothingSent) = default; };
    using Variant = std::variant<Unavailable, Busy, Http, Connection, Protocol, UnknownModel, Unreachable,
                                 KeyRejected, RateLimited, NothingSent>;

    template <class T>
        requires std::constructible_from<Variant, T>
    ProviderError(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design, like the variant

    template <class T> bool is() const { return std::holds_alternative<T>(value_); }
    template <class T> const T& as() const { return std::get<T>(value_); }
    const Variant& value() const { return value_; }
    std::string message() const;  // the display text
    friend bool operator==(const ProviderError&, const ProviderError&) = default;

private:
    Variant value_;
};

template <class T>
using ProviderResult = std::expected<T, ProviderError>;

struct StreamEvent {
    struct Started { std::string id; friend bool operator==(const Started&, const Started&) = default; };
    struct Text { std::string piece; friend bool operator==(const Text&, const Text&) = default; };
    struct Reasoning { std::string piece; friend bool operator==(const Reasoning&, const Reasoning&) = default; };
    struct ToolCall { providers::ToolCall call; friend bool operator==(const ToolCall&, const ToolCall&) = default; };
    struct Usage { providers::Usage usage; friend bool operator==(const Usage&, const Usage&) = default; };
    struct Finished { FinishReason reason; friend bool operator==(const Finished&, const Finished&) = default; };
    struct Failed { ProviderError error; friend bool operator==(const Failed&, const Failed&) = default; };
    using Variant = std::variant<Started, Text, Reasoning, ToolCall, Usage, Finished, Failed>;

    Variant value;

    template <class T> bool is() const { return std::holds_alternative<T>(value); }
    template <class T> const T& as() const { return std::get<T>(value); }
    friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

struct StreamOutcome {
    std::optional<Usage> usage;
    std::string id;
    std::string text;
    std::string reasoning;
    std::vector<ToolCall> tool_calls;
    FinishReason finish = FinishReason::Stop{};
};

struct ChatRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::vector<json::Value> tools;
    std::optional<std::string> reasoning_effort;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<float> min_p;
    std::optional<std::uint32_t> top_k;
    std::optional<float> repeat_penalty;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::uint32_t> reasoning_budget;  // 0 switches thinking off
    std::optional<std::uint64_t> seed;
    std::optional<json::Value> response_schema;
};

struct OfferedModel {
    std::string id;
    std::string name;
    std::optional<std::uint32_t> ctx;
};

// A shared stop flag. Copies share the flag.
class CancelToken {
public:
    CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    // A token over a flag another part of the app sets (the priority board's yield).
    explicit CancelToken(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }
    void cancel() const { flag_->store(true, std::memory_order_seq_cst); }
    bool is_cancelled() const { return flag_->load(std::memory_order_acquire); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// A reply's own token and, optionally, the token of the activity that owns
// the reply; the reply counts as cancelled when either is set.
struct CancelPair {
    CancelToken own;
    std::optional<CancelToken> outer;

    bool is_set() const { return own.is_cancelled() || (outer && outer->is_cancelled()); }
};

// The per-turn inputs that only a chat-server turn uses; every other
// provider drops them.
struct TurnExtras {
    std::shared_ptr<const send_manifest::Manifest> send_manifest;  // written with the turn's ledger row
    std::optional<std::string> thread_id;
    bool profile_agreed = false;
    std::optional<std::string> exact_text;
};

// Receives a stream's events synchronously, in order, on the stream's thread.
// To stop the stream a sink sets the stream's CancelToken.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    virtual void event(StreamEvent event) = 0;
};

class CollectingSink final : public StreamSink {
public:
    void event(StreamEvent event) override { events.push_back(std::move(event)); }
    std::vector<StreamEvent> events;
};

class ChatProvider {
public:
    virtual ~ChatProvider() = default;
    virtual const ProviderId& provider_id() const = 0;
    virtual ProviderResult<std::vector<OfferedModel>> models() = 0;
    virtual ProviderResult<StreamOutcome> stream(ChatRequest request, StreamSink& sink, const CancelPair& cancel) = 0;
    virtual ProviderResult<StreamOutcome> stream_turn(ChatRequest request, TurnExtras extras, StreamSink& sink,
                                                      const CancelPair& cancel) = 0;
};

using SharedProvider = std::shared_ptr<ChatProvider>;

}  // namespace tolvar::providers
