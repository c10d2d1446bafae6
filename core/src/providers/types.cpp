/*
 * Turns the chat types into text and back: role names and finish words for the wire, and readable
 * text for finish reasons, refusals and errors. The enum functions use a switch with a fallback
 * after it, and the variant types use a visitor.
 */
#include "providers/types.h"

#include <fmt/format.h>

namespace tolvar::providers {

std::string_view wire_name(Role role) {
    switch (role) {
        case Role::system: return "system";
        case Role::user: return "user";
        case Role::assistant: return "assistant";
        case Role::tool: return "tool";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "user";
}

ChatMessage ChatMessage::make(Role role, std::string text) {
    ChatMessage message;
    message.role = role;
    message.content = std::move(text);
    return message;
}

FinishReason FinishReason::from_wire(std::string_view word) {
    if (word == "stop") return Stop{};
    if (word == "length") return Length{};
    if (word == "tool_calls") return ToolCalls{};
    // Cancelled is not produced here: the word "cancelled" becomes Other{"cancelled"}, so a
    // cancelled reply must be marked by other code.
    return Other{std::string(word)};
}

std::string FinishReason::debug_text() const {
    // std::visit needs an overload for each alternative, so a new finish reason without one here
    // fails to compile.
    struct Visitor {
        std::string operator()(Stop) const { return "Stop"; }
        std::string operator()(Length) const { return "Length"; }
        std::string operator()(ToolCalls) const { return "ToolCalls"; }
        std::string operator()(Cancelled) const { return "Cancelled"; }
        // The word goes in as it came, without escaping: Other{"x"} gives Other("x").
        std::string operator()(const Other& other) const { return fmt::format("Other(\"{}\")", other.word); }
    };
    return std::visit(Visitor{}, value_);
}

std::string_view name_of(SendRefusal refusal) {
    switch (refusal) {
        case SendRefusal::Blocked: return "Blocked";
        case SendRefusal::Declined: return "Declined";
        case SendRefusal::NoAnswer: return "NoAnswer";
        case SendRefusal::LedgerUnwritable: return "LedgerUnwritable";
        case SendRefusal::BadAddress: return "BadAddress";
    }
    return "Blocked";
}

std::string ProviderError::message() const {
    // Has one overload per error kind, and a new kind must get its text here before the file
    // compiles again. Http carries the whole response body into the text, so the result can be
    // long and span several lines.
    struct Visitor {
        std::string operator()(const Unavailable& e) const { return fmt::format("provider unavailable: {}", e.detail); }
        std::string operator()(Busy) const { return "another answer is being written"; }
        std::string operator()(const Http& e) const { return fmt::format("HTTP {}: {}", e.status, e.body); }
        std::string operator()(const Connection& e) const { return fmt::format("connection error: {}", e.detail); }
        std::string operator()(const Protocol& e) const { return fmt::format("protocol error: {}", e.detail); }
        std::string operator()(const UnknownModel& e) const { return fmt::format("unknown model: {}", e.model); }
        std::string operator()(const Unreachable& e) const { return fmt::format("provider not reachable: {}", e.detail); }
        std::string operator()(KeyRejected e) const {
            return fmt::format("the provider rejected the API key (HTTP {})", e.status);
        }
        std::string operator()(const RateLimited& e) const {
            // The wait is optional: 30 gives "retry in 30 s", and without a value the text names
            // no time. Zero is still a value and gives "retry in 0 s".
            if (e.retry_after_s) {
                return fmt::format("the provider is rate limiting requests, retry in {} s", *e.retry_after_s);
            }
            return "the provider is rate limiting requests";
        }
        std::string operator()(NothingSent e) const { return fmt::format("nothing was sent: {}", name_of(e.refusal)); }
    };
    return std::visit(Visitor{}, value_);
}

}  // namespace tolvar::providers
