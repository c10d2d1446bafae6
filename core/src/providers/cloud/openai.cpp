/*
 * Builds the JSON request for one chat turn and sorts what comes back into errors, finish reasons
 * and model names. stream_reply calls request first and adds the bearer header to its result, then
 * sends it; http_error, gate_failure and finish_of settle how the exchange ended. Nothing here
 * touches the network or keeps state between calls, so these functions depend on their arguments
 * alone. Failures are returned as values, and parse_models reports an unusable reply as an empty
 * optional.
 */
#include "providers/cloud/openai.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/client.h"
#include "utf8.h"

namespace tolvar::providers::cloud {
namespace {

// JSON has no NaN or infinity, so such a value goes out as null. Widening keeps the float's own
// rounding: 0.5f stays 0.5, while 0.7f becomes about 0.69999999.
nlohmann::json widened(float value) {
    if (!std::isfinite(value)) return nullptr;
    return static_cast<double>(value);
}

}  // namespace

ProviderResult<ServerRequest> OpenAiDialect::request(std::string_view base_url, const ChatRequest& request) const {
    if (request.model.empty()) return std::unexpected(ProviderError::Unavailable{"no model was named"});
    ServerRequest out;
    // The slash is added here, so a base ending in "/v1" gives "/v1/chat/completions"; a base that
    // kept a trailing slash would give two.
    out.url = fmt::format("{}/chat/completions", base_url);
    out.headers.emplace_back("content-type", "application/json");
    nlohmann::json body = nlohmann::json::object();
    // Optional settings are left out of the body when unset, so the server's own defaults apply.
    if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
    nlohmann::json messages = nlohmann::json::array();
    for (const auto& message : request.messages) messages.push_back(engine::wire_message(message));
    body["messages"] = std::move(messages);
    body["model"] = request.model;
    if (request.reasoning_effort) body["reasoning_effort"] = *request.reasoning_effort;
    body["stream"] = true;
    // Asks the server to report token counts within the stream; stream_turn passes them on when
    // the decoder has found them.
    body["stream_options"] = {{"include_usage", true}};
    if (request.temperature) body["temperature"] = widened(*request.temperature);
    // An empty list leaves "tools" out altogether. stream_reply refuses requests with tools before
    // it calls this, so the branch serves direct callers.
    if (!request.tools.empty()) {
        nlohmann::json tools = nlohmann::json::array();
        // Printed as every outside text is, a byte that is no UTF-8 as U+FFFD, never a throw.
        for (const auto& tool : request.tools) tools.push_back(nlohmann::json::parse(json::dump(tool)));
        body["tools"] = std::move(tools);
    }
    if (request.top_p) body["top_p"] = widened(*request.top_p);
    out.body = std::move(body);
    return out;
}

Headers with_bearer(const std::optional<std::string>& token, Headers headers) {
    if (token) headers.emplace_back("authorization", fmt::format("Bearer {}", *token));
    return headers;
}

// Expects a status already known to lie outside 200-299. The order matters: key, rate and redirect
// answers get their own error and drop the body, and what remains, such as 404 or 500, keeps the
// body as text.
ProviderError http_error(std::uint16_t status, std::string_view body, std::optional<std::uint64_t> retry_after_s) {
    if (status == 401 || status == 403) return ProviderError::KeyRejected{status};
    if (status == 429) return ProviderError::RateLimited{retry_after_s};
    // Never followed: a redirect would carry the token and the words elsewhere.
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)
        return ProviderError::Protocol{"the server redirected the request; it was not followed"};
    // Invalid bytes are replaced before the cut, so first_chars works on valid UTF-8.
    std::string text = utf8::lossy(body);
    return ProviderError::Http{status, std::string(utf8::first_chars(text, 2000))};
}

// status_seen changes the outcome for Network alone: before a status the server counts as
// unreachable, after one the connection dropped. limit_s is used for TimedOut alone, where 60
// gives "no data from the server for 60 s". The refusals become NothingSent, which keeps them
// apart from server faults.
ProviderError gate_failure(egress::FetchError kind, bool status_seen, std::uint64_t limit_s) {
    using egress::FetchError;
    constexpr std::string_view unreachable = "the server could not be reached";
    switch (kind) {
        case FetchError::NotInThisBuild: return ProviderError::Protocol{"the feature is not in this build"};
        case FetchError::CrossHostRedirect:
            return ProviderError::Protocol{"the server redirected the request; it was not followed"};
        case FetchError::Network:
            if (status_seen) return ProviderError::Connection{"the connection to the server dropped"};
            return ProviderError::Unreachable{std::string(unreachable)};
        case FetchError::BadRange:
        case FetchError::DiskFull:
        case FetchError::Stopped:
        case FetchError::Unreachable: return ProviderError::Unreachable{std::string(unreachable)};
        case FetchError::TimedOut: return ProviderError::Connection{fmt::format("no data from the server for {} s", limit_s)};
        case FetchError::Blocked: return ProviderError::NothingSent{SendRefusal::Blocked};
        case FetchError::Declined: return ProviderError::NothingSent{SendRefusal::Declined};
        case FetchError::Expired: return ProviderError::NothingSent{SendRefusal::NoAnswer};
        case FetchError::LedgerUnwritable: return ProviderError::NothingSent{SendRefusal::LedgerUnwritable};
        default: return ProviderError::NothingSent{SendRefusal::BadAddress};
    }
}

// A stream that stops without a reason is an error, so a reply cut short is not taken for a
// complete one.
ProviderResult<FinishReason> finish_of(const Decoder& decoder) {
    if (auto reason = decoder.finish_reason()) return *reason;
    return std::unexpected(ProviderError::Protocol{"the stream ended without a finish reason"});
}

// Example: {"data":[{"id":" a "},{"id":"a"},{"name":"b"},5]} gives "a" and "b". An empty array
// gives an empty list, which callers can tell from no list at all.
std::optional<std::vector<std::string>> parse_models(std::string_view reply) {
    // With exceptions switched off, malformed text yields a discarded value, which the next check
    // turns into none.
    nlohmann::json value = nlohmann::json::parse(reply, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    const nlohmann::json* list = nullptr;
    // "data" wins when both arrays are present; a "data" that is not an array does not stop the
    // search for "models".
    if (auto it = value.find("data"); it != value.end() && it->is_array()) list = &*it;
    else if (auto m = value.find("models"); m != value.end() && m->is_array()) list = &*m;
    if (!list) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& element : *list) {
        if (!element.is_object()) continue;
        const nlohmann::json* name = nullptr;
        if (auto id = element.find("id"); id != element.end() && id->is_string()) name = &*id;
        else if (auto n = element.find("name"); n != element.end() && n->is_string()) name = &*n;
        if (!name) continue;
        std::string text(utf8::trim(name->get_ref<const std::string&>()));
        // Compared after trimming, so names differing only in outer spaces count as one; the first
        // keeps its place in the server's order.
        if (text.empty() || std::ranges::find(names, text) != names.end()) continue;
        names.push_back(std::move(text));
    }
    return names;
}

}  // namespace tolvar::providers::cloud
