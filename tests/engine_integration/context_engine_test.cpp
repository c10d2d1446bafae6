// The chat context against the real engine on the tiny chat model: token
// counts by /tokenize, the rolling summary written by the model through
// tolvar-core context and kept on the thread, and the remember rewrite
// falling back to its rules when the model's sentence fails its tests.
#include <gtest/gtest.h>

#include "chat/remember_rewrite.h"
#include "chat/service/context_engine.h"
#include "chat/service/one_shot.h"
#include "providers/local.h"
#include "engine_harness.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;

// The tiny chat model with a 4,096-token context, as large as it allows.
struct ChatWith4096 {
    static constexpr auto transport = EngineTransport::tcp;
    static void configure(engine::EngineConfig& config, const TinyModels& models, const std::filesystem::path&) {
        config.model = models.chat;
        config.jinja = true;
        config.ctx_size = 4096;
    }
};

class ContextEngine : public EngineTest<ChatWith4096> {};

TEST_F(ContextEngine, TokensAreTheEnginesAndFallBackToCharacters) {
    const auto client = EngineTest::client();
    chat::service::EngineTokenizer counted(&client);
    const std::string text = "The lighthouse keeper rowed across the harbour at dawn.";
    auto tokens = client.tokenize(text);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(counted.count(text), tokens->size());
    const auto gone = engine::LlamaClient(engine::EngineEndpoint{"key", std::nullopt, 1});
    chat::service::EngineTokenizer unreachable(&gone);
    EXPECT_EQ(unreachable.count("\u00e9\u00e9\u00e9\u00e9"), 1u) << "four characters, not eight bytes";
    EXPECT_EQ(chat::service::EngineTokenizer(nullptr).count(""), 0u);
}

// Past the text the engine will count (its window times its longest token's
// 13 bytes) the count is the least the bytes can hold, never the characters'
// quarter below the window, and that least grows with the text; cached the
// same. At the edge the engine still counts every letter exactly.
TEST_F(ContextEngine, ATextTheEngineWillNotCountIsAtLeastMoreThanTheWindow) {
    const auto client = EngineTest::client();
    chat::service::EngineTokenizer counted(&client);
    chat::service::TokenCounts cache;
    chat::service::CachedEngineTokenizer cached("tiny", cache, &client);
    constexpr std::size_t engine_counts = 4096 * 13;
    std::uint64_t before = 0;
    for (const std::size_t bytes : {engine_counts, engine_counts + 1, 2 * engine_counts}) {
        SCOPED_TRACE(bytes);
        const std::string text(bytes, 'a');
        const auto measured = counted.measure(text);
        EXPECT_EQ(measured.at_least, bytes > engine_counts);
        EXPECT_GT(measured.tokens, 4096u);
        EXPECT_GE(measured.tokens, (bytes + 12) / 13);
        if (measured.at_least) { EXPECT_GE(measured.tokens, before); }
        EXPECT_EQ(counted.count(text), measured.tokens);
        for (int twice = 0; twice < 2; ++twice) EXPECT_EQ(cached.measure(text), measured);
        if (measured.at_least) before = measured.tokens;
    }
    EXPECT_GT(before, (engine_counts + 1 + 12) / 13) << "the least of twice the text is more";
}

TEST_F(ContextEngine, ARewriteTheModelGetsWrongFallsBackToTheRules) {
    const auto rewrite_on = [](const engine::LlamaClient& client, std::string_view fact) {
        chat::service::Inner inner;
        inner.providers = std::make_shared<providers::ProviderRegistry>();
        inner.providers->register_provider(std::make_shared<providers::ClientProvider>(client));
        auto one_shot = chat::service::OneShot::on_local(inner, "tiny", chat::remember_rewrite::rewrite_schema(), 80,
                                                         chat::service::StopToken{});
        EXPECT_TRUE(one_shot) << one_shot.error().message();
        return chat::remember_rewrite::rewrite_fact(fact, one_shot ? &*one_shot : nullptr);
    };
    // The tiny model writes noise: its sentence shares no word with the fact.
    EXPECT_EQ(rewrite_on(EngineTest::client(), "my name is sam"), "Your name is Sam.");
    const auto gone = engine::LlamaClient(engine::EngineEndpoint{"key", std::nullopt, 1});
    EXPECT_EQ(rewrite_on(gone, "I am allergic to nuts"), "You are allergic to nuts.");
}

// A helper request the engine refuses, or cannot be given, is said as what
// happened: never "not ready" for an engine that answered, never its words.
TEST_F(ContextEngine, AHelperRequestTheEngineRefusesIsSaidAsWhatHappened) {
    const auto ask_on = [](const engine::LlamaClient& client, std::string_view user) {
        chat::service::Inner inner;
        inner.providers = std::make_shared<providers::ProviderRegistry>();
        inner.providers->register_provider(std::make_shared<providers::ClientProvider>(client));
        auto one_shot = chat::service::OneShot::on_local(inner, "tiny", chat::remember_rewrite::rewrite_schema(), 16,
                                                         chat::service::StopToken{});
        EXPECT_TRUE(one_shot) << one_shot.error().message();
        return one_shot->complete("Answer briefly.", user);
    };
    std::string too_long;
    for (int i = 0; i < 1500; ++i) too_long += "harbour lighthouse keeper ";
    const auto gone = engine::LlamaClient(engine::EngineEndpoint{"key", std::nullopt, 1});
    struct Case {
        const char* name;
        const engine::LlamaClient* client;
        std::string user;
        ErrorIndex kind;
    };
    const auto ready = EngineTest::client();
    for (const auto& c : {Case{"longer than the window", &ready, too_long, ErrorIndex::ContextTooSmall},
                          Case{"no engine at the address", &gone, "hello", ErrorIndex::InferenceUnavailable}}) {
        auto answer = ask_on(*c.client, c.user);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error().index(), c.kind) << c.name << ": " << answer.error().message();
        const auto said = answer.error().message();
        for (const char* raw : {"not ready", "HTTP", "{", "exceed_context"})
            EXPECT_EQ(said.find(raw), std::string::npos) << c.name << ": " << said;
    }
    // The engine's own counts come with the window's refusal.
    auto refused = ask_on(ready, too_long);
    ASSERT_FALSE(refused);
    const auto* counts = refused.error().as<errors::ContextTooSmall>();
    ASSERT_NE(counts, nullptr);
    EXPECT_GT(counts->budget_tokens, 0u);
    EXPECT_GT(counts->needed_tokens, counts->budget_tokens);
    // The same engine answers the next request: it was ready all along.
    EXPECT_TRUE(ask_on(ready, "hello"));
}

TEST_F(ContextEngine, ASmallWindowFoldsIntoAStoredSummaryTheNextRunReuses) {
    TempDir dir;
    const std::string d = shell_quote(dir.path().string());
    auto id_of = [](const ToolRun& run) {
        EXPECT_EQ(run.status, 0) << run.text;
        return run.json.is_object() && run.json.contains("id") ? run.json["id"].get<std::string>() : std::string();
    };
    const auto t = id_of(run_tool("chat new " + d + " Long"));
    for (int i = 0; i < 3; ++i) {
        id_of(run_tool("chat append " + d + " " + t + " user " + shell_quote("Tell me about the harbour " + std::string(300, 'h'))));
        id_of(run_tool("chat append " + d + " " + t + " assistant " + shell_quote("The harbour is old " + std::string(300, 'a'))));
    }
    id_of(run_tool("chat append " + d + " " + t + " user " + shell_quote("And the lighthouse?")));
    const auto client = EngineTest::client();
    const std::string engine_args = " --engine " + std::to_string(client.port) + " " + shell_quote(client.api_key);

    const auto first = run_tool("context " + d + " " + t + " --window 4096 --model tiny" + engine_args);
    ASSERT_EQ(first.status, 0) << first.text << engine().log().substr(0, 2000);
    EXPECT_TRUE(first.json["summaryChanged"].get<bool>());
    EXPECT_GT(first.json["counts"]["folded"].get<int>(), 0);
    EXPECT_EQ(first.json["messages"][1]["content"].get<std::string>().rfind("Summary of the earlier conversation:\n", 0), 0u);
    const auto stored = run_tool("sql " + d + " " + shell_quote("SELECT summary, summary_through_id FROM thread WHERE id = '" + t + "'"));
    ASSERT_EQ(stored.status, 0);
    ASSERT_TRUE(stored.json[0][0].is_string());
    EXPECT_EQ(stored.json[0][0], first.json["summary"]);
    EXPECT_TRUE(stored.json[0][1].is_string());

    const auto second = run_tool("context " + d + " " + t + " --window 4096 --model tiny" + engine_args);
    ASSERT_EQ(second.status, 0) << second.text;
    EXPECT_FALSE(second.json["summaryChanged"].get<bool>()) << "the stored summary still covers the folded turns";
    EXPECT_EQ(second.json["summary"], first.json["summary"]);
}

}  // namespace
}  // namespace tolvar::testing
