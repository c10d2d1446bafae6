/*
 * Checks the OpenAI dialect on its own, with no server and no connection: hello() makes a
 * two-message request, the dialect turns it into a URL, headers and a JSON body, and the first
 * test compares the result. The second test feeds HTTP statuses and fetch failures to the error
 * mappers and compares whole texts. The last one reads model lists, then asks a stream decoder for
 * its finish reason before and after a chunk that carries one.
 */
#include <gtest/gtest.h>

#include "engine/sse.h"
#include "providers/cloud/openai.h"

namespace tolvar::providers::cloud {
namespace {

ChatRequest hello(std::string model) {
    ChatRequest r;
    r.model = std::move(model);
    r.messages = {ChatMessage::make(Role::system, "be brief"), ChatMessage::make(Role::user, "hi")};
    return r;
}

TEST(OpenAiDialect, RequestCarriesOnlyWhatTheOptionsSet) {
    OpenAiDialect dialect;
    auto bare = dialect.request("http://127.0.0.1:9/v1", hello("m:7b"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->url, "http://127.0.0.1:9/v1/chat/completions");
    EXPECT_EQ(bare->headers, (Headers{{"content-type", "application/json"}}));
    // Comparing the whole dump also proves that unset options leave no member behind, not even a
    // null one. The keys stand in alphabetical order, so a new member lands where its name sorts.
    EXPECT_EQ(bare->body.dump(),
              R"({"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"}],)"
              R"("model":"m:7b","stream":true,"stream_options":{"include_usage":true}})");

    auto full = hello("m");
    full.max_tokens = 64;
    full.reasoning_effort = "low";
    full.temperature = 0.7f;
    // JSON has no number for infinity, so this option is expected to read back as null.
    full.top_p = std::numeric_limits<float>::infinity();
    full.tools = {json::Value{{"type", "function"}}};
    full.top_k = 40;  // not a member of this dialect
    auto sent = dialect.request("https://h", full);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->body["max_tokens"], 64);
    EXPECT_EQ(sent->body["reasoning_effort"], "low");
    // 0.7f is not exactly 0.7; widened to double it prints these digits, so the value goes out
    // without being rounded back.
    EXPECT_EQ(sent->body["temperature"].dump(), "0.699999988079071");
    EXPECT_TRUE(sent->body["top_p"].is_null());
    EXPECT_EQ(sent->body["tools"].dump(), R"([{"type":"function"}])");
    EXPECT_FALSE(sent->body.contains("top_k"));

    // An empty model name is refused while the request is being built, so the result holds an
    // error and no body.
    auto nameless = dialect.request("https://h", hello(""));
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error().message(), "provider unavailable: no model was named");
    EXPECT_EQ(with_bearer("K", {}), (Headers{{"authorization", "Bearer K"}}));
    EXPECT_TRUE(with_bearer(std::nullopt, {}).empty());
}

TEST(OpenAiDialect, StatusAndTransportFailuresMapToTheirTexts) {
    std::string long_body(5000, 'x');
    struct Case { ProviderError got; std::string want; };
    using egress::FetchError;
    // The flag given to gate_failure splits a network failure in two: true reports a dropped
    // connection, false a server that was not reached. The number is the silence in seconds that a
    // timeout names. A retry time shows up with 429 but not with 403, whose row passes 5. The byte
    // FF is no UTF-8 and comes out as EF BF BD.
    const std::vector<Case> cases = {
        {http_error(401, "no", std::nullopt), "the provider rejected the API key (HTTP 401)"},
        {http_error(403, "", 5), "the provider rejected the API key (HTTP 403)"},
        {http_error(429, "", 30), "the provider is rate limiting requests, retry in 30 s"},
        {http_error(429, "", std::nullopt), "the provider is rate limiting requests"},
        {http_error(404, "not here", std::nullopt), "HTTP 404: not here"},
        {http_error(500, long_body, std::nullopt), "HTTP 500: " + std::string(2000, 'x')},
        {http_error(502, "a\xff" "b", std::nullopt), "HTTP 502: a\xEF\xBF\xBD" "b"},
        {http_error(302, "<a href=x>", std::nullopt),
         "protocol error: the server redirected the request; it was not followed"},
        {http_error(308, "", std::nullopt), "protocol error: the server redirected the request; it was not followed"},
        {gate_failure(FetchError::NotInThisBuild, false, 120), "protocol error: the feature is not in this build"},
        {gate_failure(FetchError::CrossHostRedirect, true, 60),
         "protocol error: the server redirected the request; it was not followed"},
        {gate_failure(FetchError::Network, true, 60), "connection error: the connection to the server dropped"},
        {gate_failure(FetchError::Network, false, 120), "provider not reachable: the server could not be reached"},
        {gate_failure(FetchError::Stopped, false, 120), "provider not reachable: the server could not be reached"},
        {gate_failure(FetchError::DiskFull, false, 120), "provider not reachable: the server could not be reached"},
        {gate_failure(FetchError::TimedOut, true, 60), "connection error: no data from the server for 60 s"},
        {gate_failure(FetchError::Blocked, false, 120), "nothing was sent: Blocked"},
        {gate_failure(FetchError::Declined, false, 120), "nothing was sent: Declined"},
        {gate_failure(FetchError::Expired, false, 120), "nothing was sent: NoAnswer"},
        {gate_failure(FetchError::LedgerUnwritable, false, 120), "nothing was sent: LedgerUnwritable"},
        {gate_failure(FetchError::ProviderHost, false, 120), "nothing was sent: BadAddress"},
        {gate_failure(FetchError::NameResolvesPublic, false, 120), "nothing was sent: BadAddress"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.message(), c.want);
    // The cut from 5000 to 2000 bytes is made in the stored body too, not just in the message.
    EXPECT_EQ(http_error(500, long_body, std::nullopt).as<ProviderError::Http>().body.size(), 2000u);
}

TEST(OpenAiDialect, ModelListsAndFinishReasons) {
    using Names = std::optional<std::vector<std::string>>;
    // In the first row " a " is trimmed, the later "a" is dropped as a repeat, 7 and the empty id
    // are skipped, and the numeric id falls back to the name c. An empty list means a readable
    // reply without models; nullopt means the reply was not a model list.
    const std::vector<std::pair<std::string_view, Names>> cases = {
        {R"({"data":[{"id":" a "},{"name":"b"},{"id":"a"},7,{"id":""},{"id":3,"name":"c"}]})",
         std::vector<std::string>{"a", "b", "c"}},
        {R"({"data":{},"models":[]})", std::vector<std::string>{}},
        {R"({"models":[{"name":"m1"}]})", std::vector<std::string>{"m1"}},
        {R"([{"id":"a"}])", std::nullopt},
        {R"({"data":[{"id":"a"})", std::nullopt},
        {R"({"object":"list"})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [reply, want] : cases) EXPECT_EQ(parse_models(reply), want) << reply;

    engine::sse::ChatStreamDecoder decoder;
    CollectingSink sink;
    // No chunk has been handled yet, so the decoder must answer with an error and not with a
    // default reason.
    EXPECT_EQ(finish_of(decoder).error().message(), "protocol error: the stream ended without a finish reason");
    ASSERT_TRUE(decoder.handle(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})", sink));
    EXPECT_EQ(finish_of(decoder), FinishReason{FinishReason::Length{}});
}

}  // namespace
}  // namespace tolvar::providers::cloud
