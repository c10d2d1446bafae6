// LlamaClient, unchanged, against the real engine program on tiny models:
// each call over TCP and over a UNIX socket, one engine per suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "engine/client.h"
#include "engine_harness.h"
#include "support/prerequisite.h"

using namespace std::chrono_literals;
using namespace tolvar::engine;
using namespace tolvar::providers;
using tolvar::testing::EngineTest;
using tolvar::testing::EngineTransport;
using tolvar::testing::RunningEngine;
using tolvar::testing::TempDir;
using tolvar::testing::TinyModels;

namespace tolvar::providers {
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must sit in the
// namespace of the types they print. With them a failed comparison shows readable text.
inline void PrintTo(const ProviderError& error, std::ostream* out) { *out << "ProviderError(" << error.message() << ")"; }
inline void PrintTo(const FinishReason& reason, std::ostream* out) { *out << reason.debug_text(); }
}  // namespace tolvar::providers

namespace {

// The model maker writes every tiny model with this embedding length.
constexpr std::size_t tiny_model_width = 64;

// A setup type handed to the EngineTest fixture as its template argument: a compile-time transport
// and a static configure() that fills in the engine's options.
struct ChatOverTcp {
    static constexpr auto transport = EngineTransport::tcp;
    static void configure(EngineConfig& config, const TinyModels& models, const std::filesystem::path& slots) {
        config.model = models.chat;
        config.jinja = true;
        config.reasoning_deepseek = true;
        // The slot tests below save and restore files by bare name, and this directory is where
        // they look for them.
        config.slot_save_path = slots;
    }
};

// Inherits configure() and hides the base's transport, so both chat suites run the same engine
// options and differ in the transport alone.
struct ChatOverSocket : ChatOverTcp {
    static constexpr auto transport = EngineTransport::unix_socket;
};

// The slots path goes unused here, as the embedding tests save no slot.
struct EmbedOverSocket {
    static constexpr auto transport = EngineTransport::unix_socket;
    static void configure(EngineConfig& config, const TinyModels& models, const std::filesystem::path&) {
        config.model = models.embed;
        config.embeddings = true;
    }
};

struct RerankOverTcp {
    static constexpr auto transport = EngineTransport::tcp;
    static void configure(EngineConfig& config, const TinyModels& models, const std::filesystem::path&) {
        config.model = models.rerank;
        config.reranking = true;
    }
};

// Collects every event and lets a test act on each as it arrives.
class WatchingSink final : public StreamSink {
public:
    // The callback runs before the event is moved into the vector. It therefore sees the event
    // intact, but events does not contain it yet.
    void event(StreamEvent event) override {
        if (on_event) on_event(event);
        events.push_back(std::move(event));
    }

    // T must be an event type with a piece member, such as Text or Reasoning. Other events are
    // skipped, and the pieces are joined in order of arrival.
    template <class T>
    std::string joined() const {
        std::string out;
        for (const auto& e : events) {
            if (e.is<T>()) out += e.as<T>().piece;
        }
        return out;
    }

    template <class T>
    std::size_t count() const {
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.template is<T>(); }));
    }

    // May stay empty; event() checks before it calls.
    std::function<void(const StreamEvent&)> on_event;
    std::vector<StreamEvent> events;
};

// Temperature 0 picks the likeliest token at each step, which is what lets tests compare two
// answers to the same request. max_tokens bounds how long the noise of a tiny model can run.
ChatRequest greedy(std::string text, std::uint32_t max_tokens) {
    ChatRequest request;
    request.model = "tiny";
    request.messages.push_back(ChatMessage::make(Role::user, std::move(text)));
    request.temperature = 0.0f;
    request.max_tokens = max_tokens;
    return request;
}

// A member that is missing, negative or not an integer counts as 0. Two bad replies would thus
// compare equal, so the slot tests also check that a count is above a lower bound.
std::uint64_t json_count(const tolvar::json::Value& reply, const char* member) {
    const auto found = reply.find(member);
    return found != reply.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
}

template <class Setup>
class ChatEngine : public EngineTest<Setup> {
protected:
    using EngineTest<Setup>::client;
    using EngineTest<Setup>::engine;

    // The prompt's token count as the engine counts it for a stream.
    static std::size_t prompt_tokens(const ChatRequest& request) {
        // Rebuilds the prompt in two steps, template and then tokens, so the result includes the
        // role markers and not just the message text. Roles and contents are passed on, but tool
        // calls are not, so use it for plain text requests. After a failure it records the error
        // and returns 0.
        std::vector<std::pair<std::string, std::string>> messages;
        for (const auto& m : request.messages) messages.emplace_back(std::string(wire_name(m.role)), m.content);
        auto prompt = client().apply_template(messages);
        EXPECT_TRUE(prompt) << prompt.error().message();
        if (!prompt) return 0;
        auto tokens = client().tokenize(*prompt);
        EXPECT_TRUE(tokens) << tokens.error().message();
        return tokens ? tokens->size() : 0;
    }

    static std::string answer(const ChatRequest& request) {
        WatchingSink sink;
        auto outcome = client().chat_stream(request, sink, CancelPair{});
        // EXPECT and not ASSERT, because ASSERT macros return without a value and do not compile
        // in a function that returns a string. A failed stream is recorded here and gives an empty
        // answer.
        EXPECT_TRUE(outcome) << outcome.error().message() << "\n" << engine().log();
        return outcome ? outcome->text : std::string();
    }
};

class TransportName {
public:
    // GoogleTest passes the index of the type, which is not needed. The name returned becomes part
    // of the suite's name, so a failure shows which transport it came from.
    template <class T>
    static std::string GetName(int) {
        return std::is_same_v<T, ChatOverTcp> ? "Tcp" : "UnixSocket";
    }
};

using Transports = ::testing::Types<ChatOverTcp, ChatOverSocket>;
TYPED_TEST_SUITE(ChatEngine, Transports, TransportName);

TYPED_TEST(ChatEngine, HealthGoesFromLoadingToReady) {
    // The states the harness recorded while this engine started, in order; the last one must be
    // ready.
    const auto& seen = this->engine().health_seen;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "ready");
    // Before the model is loaded the engine already answers, with 503.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "loading"), seen.end()) << ::testing::PrintToString(seen);
    // Unreachable is allowed but not required, since whether a probe comes before the engine
    // listens depends on timing.
    for (const auto& state : seen) EXPECT_TRUE(state == "unreachable" || state == "loading" || state == "ready") << state;
    EXPECT_EQ(this->client().health(), (EngineHealth{EngineHealth::State::ready}));
}

TYPED_TEST(ChatEngine, TemplateAndTokensMatchWhatTheStreamCounts) {
    auto prompt = this->client().apply_template({{"system", "Be brief."}, {"user", "Hi"}});
    ASSERT_TRUE(prompt) << prompt.error().message();
    // The prompt ends with an opened assistant turn and no end marker, so the model continues as
    // the assistant.
    EXPECT_EQ(*prompt, "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");

    auto tokens = this->client().tokenize(*prompt);
    ASSERT_TRUE(tokens) << tokens.error().message();
    auto short_tokens = this->client().tokenize("Hi");
    ASSERT_TRUE(short_tokens) << short_tokens.error().message();
    EXPECT_FALSE(short_tokens->empty());
    EXPECT_GT(tokens->size(), short_tokens->size());
    // Compares the whole token lists, not just their sizes.
    EXPECT_EQ(this->client().tokenize(*prompt), tokens) << "tokenizing is deterministic";

    ChatRequest request = greedy("Hi", 4);
    // The system message goes in front of the user's, giving the same conversation as the template
    // call above. Otherwise the two prompt counts could not be compared.
    request.messages.insert(request.messages.begin(), ChatMessage::make(Role::system, "Be brief."));
    WatchingSink sink;
    auto outcome = this->client().chat_stream(request, sink, CancelPair{});
    ASSERT_TRUE(outcome) << outcome.error().message();
    ASSERT_TRUE(outcome->usage);
    EXPECT_EQ(outcome->usage->prompt, tokens->size());
}

TYPED_TEST(ChatEngine, StreamedCompletionDecodesIntoEvents) {
    WatchingSink sink;
    auto outcome = this->client().chat_stream(greedy("Tell me about the sea.", 12), sink, CancelPair{});
    ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << this->engine().log();

    // The least a good stream gives is Started, one Text, Usage and Finished. The size check also
    // keeps the size() - 2 index below in range.
    ASSERT_GE(sink.events.size(), 4u);
    ASSERT_TRUE(sink.events.front().template is<StreamEvent::Started>());
    EXPECT_EQ(sink.events.front().template as<StreamEvent::Started>().id, outcome->id);
    EXPECT_EQ(outcome->id.size(), 4u + 16u);
    EXPECT_EQ(sink.template count<StreamEvent::Failed>(), 0u);

    EXPECT_GT(sink.template count<StreamEvent::Text>(), 1u);
    EXPECT_FALSE(outcome->text.empty());
    // The outcome must hold just what was streamed: the joined pieces equal the final text, and
    // the same goes for reasoning, which may be empty on both sides.
    EXPECT_EQ(sink.template joined<StreamEvent::Text>(), outcome->text);
    EXPECT_EQ(sink.template joined<StreamEvent::Reasoning>(), outcome->reasoning);
    EXPECT_TRUE(outcome->tool_calls.empty());

    // The finish is Length because the answer ran into its limit of 12 tokens. The completion
    // count below must then be exactly 12.
    EXPECT_EQ(outcome->finish, FinishReason{FinishReason::Length{}});
    ASSERT_TRUE(sink.events.back().template is<StreamEvent::Finished>());
    EXPECT_EQ(sink.events.back().template as<StreamEvent::Finished>().reason, outcome->finish);

    ASSERT_TRUE(outcome->usage);
    const auto& usage = *outcome->usage;
    EXPECT_EQ(usage.completion, 12u);
    EXPECT_EQ(usage.prompt, this->prompt_tokens(greedy("Tell me about the sea.", 12)));
    EXPECT_GT(usage.tps, 0.0f);
    EXPECT_TRUE(usage.ttft_ms) << "the engine's timings carry the prompt time";
    EXPECT_FALSE(usage.load_ms);
    // Usage comes right before Finished, so a sink has the numbers by the time it learns that the
    // stream is over.
    const auto& before_last = sink.events[sink.events.size() - 2];
    ASSERT_TRUE(before_last.template is<StreamEvent::Usage>());
    EXPECT_EQ(before_last.template as<StreamEvent::Usage>().usage, usage);
}

// Every optional member the client can send is one the engine takes.
TYPED_TEST(ChatEngine, EngineAcceptsEveryMemberTheClientSends) {
    ChatRequest with_tools = greedy("What is the weather?", 6);
    // The history holds a complete tool round: an assistant message with no text that carries the
    // call, then the tool's result. The id call_1 ties the two together.
    ChatMessage call = ChatMessage::make(Role::assistant, "");
    call.tool_calls.push_back(ToolCall{"call_1", "weather", R"({"town":"Oslo"})"});
    ChatMessage result = ChatMessage::make(Role::tool, "rain");
    result.tool_call_id = "call_1";
    with_tools.messages.push_back(std::move(call));
    with_tools.messages.push_back(std::move(result));
    with_tools.tools.push_back(tolvar::json::Value::parse(
        R"({"type":"function","function":{"name":"weather","description":"Weather in a town",)"
        R"("parameters":{"type":"object","properties":{"town":{"type":"string"}},"required":["town"]}}})"));
    with_tools.repeat_penalty = 1.1f;
    with_tools.top_k = 20;
    with_tools.top_p = 0.9f;
    with_tools.min_p = 0.1f;
    with_tools.reasoning_budget = 0;
    with_tools.reasoning_effort = "low";
    WatchingSink sink;
    auto outcome = this->client().chat_stream(with_tools, sink, CancelPair{});
    ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << this->engine().log();
    // Which way the answer ends is left open, as the tiny model's output is not meaningful. Just a
    // reason that falls under Other fails the test.
    EXPECT_FALSE(outcome->finish.template is<FinishReason::Other>()) << outcome->finish.debug_text();

    // Eight tokens may cut the object short, so the check below looks at the opening brace and
    // does not parse the answer.
    ChatRequest shaped = greedy("Give me a town.", 8);
    shaped.response_schema = tolvar::json::Value::parse(
        R"({"type":"object","properties":{"town":{"type":"string"}},"required":["town"]})");
    WatchingSink shaped_sink;
    auto answer = this->client().chat_stream(shaped, shaped_sink, CancelPair{});
    ASSERT_TRUE(answer) << answer.error().message() << "\n" << this->engine().log();
    ASSERT_FALSE(answer->text.empty());
    EXPECT_EQ(answer->text.front(), '{') << "the schema's grammar shapes the answer: " << answer->text;
}

TYPED_TEST(ChatEngine, CancelMidStreamStopsTheEngine) {
    // The high limit leaves plenty to generate after the first piece of text, so the cancel lands
    // in the middle of the stream.
    const ChatRequest request = greedy("Once upon a time", 1500);
    CancelPair cancel;
    WatchingSink sink;
    sink.on_event = [&](const StreamEvent& event) {
        // Cancels from inside the delivery of the first Text event. The count of exactly one Text
        // below depends on this.
        if (event.is<StreamEvent::Text>()) cancel.own.cancel();
    };
    auto outcome = this->client().chat_stream(request, sink, cancel);
    ASSERT_TRUE(outcome) << outcome.error().message();
    // A cancel is a successful outcome with its own finish reason, not an error. The text received
    // so far is kept, but there is no usage.
    EXPECT_EQ(outcome->finish, FinishReason{FinishReason::Cancelled{}});
    EXPECT_FALSE(outcome->usage);
    EXPECT_EQ(sink.template count<StreamEvent::Text>(), 1u) << "nothing is delivered after the cancel";
    EXPECT_EQ(outcome->text, sink.template joined<StreamEvent::Text>());
    EXPECT_FALSE(outcome->text.empty());
    EXPECT_EQ(sink.template count<StreamEvent::Usage>(), 0u);
    ASSERT_TRUE(sink.events.back().template is<StreamEvent::Finished>());

    // A save waits for the slot, so it answers once the generation has let
    // go of it; a second save shows nothing was generated afterwards.
    auto first = this->client().save_slot("cancel.slot");
    ASSERT_TRUE(first) << first.error().message();
    auto second = this->client().save_slot("cancel.slot");
    ASSERT_TRUE(second) << second.error().message();
    const auto saved = json_count(*first, "n_saved");
    EXPECT_EQ(saved, json_count(*second, "n_saved"));
    const auto prompt = this->prompt_tokens(request);
    // The saved count covers the prompt and the generated tokens. This must be an ASSERT: if saved
    // were smaller, the unsigned subtraction below would wrap round to a huge number. With a
    // prompt of 20 tokens, for example, a saved count of up to 219 passes.
    ASSERT_GT(saved, prompt);
    EXPECT_LT(saved - prompt, 200u) << "the engine stopped long before its 1500 tokens";
}

TYPED_TEST(ChatEngine, GreedyOutputIsTheSameTwice) {
    const auto request = greedy("Once upon a time", 32);
    const auto first = this->answer(request);
    // Keeps the comparison from passing on two empty or trivially short answers.
    EXPECT_GE(first.size(), 20u);
    EXPECT_EQ(this->answer(request), first);
}

TYPED_TEST(ChatEngine, SlotRestoreGivesTheSameContinuation) {
    const auto request = greedy("Remember the lighthouse keeper.", 20);
    const auto first = this->answer(request);
    ASSERT_FALSE(first.empty());
    // Saved right after the answer, while the slot still holds this conversation. Any request in
    // between would change what is stored.
    auto saved = this->client().save_slot("thread-1.slot");
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ((*saved)["filename"], "thread-1.slot");
    const auto saved_tokens = json_count(*saved, "n_saved");
    EXPECT_GT(saved_tokens, 0u);
    EXPECT_TRUE(std::filesystem::is_regular_file(this->slots_->path() / "thread-1.slot"));

    // Another conversation replaces the slot's cache.
    this->answer(greedy("Something else entirely", 5));
    auto replaced = this->client().save_slot("other.slot");
    ASSERT_TRUE(replaced) << replaced.error().message();
    // The count tells the two conversations apart, so a different number shows that the slot no
    // longer holds the first one. Without this the restore below would prove nothing.
    EXPECT_NE(json_count(*replaced, "n_saved"), saved_tokens);

    auto restored = this->client().restore_slot("thread-1.slot");
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(json_count(*restored, "n_restored"), saved_tokens);
    // Saving once more reads the slot's content back, so the restore is checked by what the slot
    // holds and not just by what the reply reports.
    auto after = this->client().save_slot("after-restore.slot");
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(json_count(*after, "n_saved"), saved_tokens) << "the slot holds the restored tokens";

    // The same request on top of the restored cache must give the same text as the first time.
    EXPECT_EQ(this->answer(request), first);

    // A file that was never saved gives an HTTP error with status 400, so the engine did answer
    // and the client passes its status on.
    auto missing = this->client().restore_slot("never-saved.slot");
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().template is<ProviderError::Http>()) << missing.error().message();
    EXPECT_EQ(missing.error().template as<ProviderError::Http>().status, 400);
}

TYPED_TEST(ChatEngine, WrongKeyIsRefusedWith401) {
    // A second client for the same running engine, differing in its key. The fixture's own client
    // is untouched.
    const auto wrong = this->engine().client_with_key("not-the-key");
    // Health is refused as well: the state is other with the status kept, so a wrong key is not
    // mistaken for an engine that is still loading.
    EXPECT_EQ(wrong.health(), (EngineHealth{EngineHealth::State::other, 401}));

    auto tokens = wrong.tokenize("Hi");
    ASSERT_FALSE(tokens);
    ASSERT_TRUE(tokens.error().template is<ProviderError::Http>()) << tokens.error().message();
    EXPECT_EQ(tokens.error().template as<ProviderError::Http>().status, 401);
    // The engine's reply body is kept in the error, so its own wording can be found there.
    EXPECT_NE(tokens.error().template as<ProviderError::Http>().body.find("Invalid API Key"), std::string::npos);

    WatchingSink sink;
    auto outcome = wrong.chat_stream(greedy("Hi", 4), sink, CancelPair{});
    ASSERT_FALSE(outcome);
    ASSERT_TRUE(outcome.error().template is<ProviderError::Http>()) << outcome.error().message();
    EXPECT_EQ(outcome.error().template as<ProviderError::Http>().status, 401);
    // A refused stream still posts Started, then Failed with the same error that the call returns.
    // No Finished follows, so a sink has to treat Failed as an end too.
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_TRUE(sink.events[0].template is<StreamEvent::Started>());
    EXPECT_EQ(sink.events[1], StreamEvent{StreamEvent::Failed{outcome.error()}});
}

using EmbedEngine = EngineTest<EmbedOverSocket>;

TEST_F(EmbedEngine, EmbeddingHasTheModelsWidth) {
    auto vector = client().embed("search_document: the lighthouse");
    ASSERT_TRUE(vector) << vector.error().message() << "\n" << engine().log();
    EXPECT_EQ(vector->size(), tiny_model_width);
    EXPECT_TRUE(std::all_of(vector->begin(), vector->end(), [](float x) { return std::isfinite(x); }));
    // A vector of zeros would pass the finite check above, so at least one value must differ from
    // 0.
    EXPECT_TRUE(std::any_of(vector->begin(), vector->end(), [](float x) { return x != 0.0f; }));
    // The same text gives the same vector, and the different text below gives another one.
    // Together they show that the result depends on the input.
    EXPECT_EQ(client().embed("search_document: the lighthouse"), vector);
    auto other = client().embed("search_document: a harbour");
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_NE(*other, *vector);
}

TEST_F(EmbedEngine, ChatIsRefusedInThisMode) {
    WatchingSink sink;
    auto outcome = client().chat_stream(greedy("Hi", 4), sink, CancelPair{});
    ASSERT_FALSE(outcome);
    ASSERT_TRUE(outcome.error().is<ProviderError::Http>()) << outcome.error().message();
    // An engine started for embeddings answers a chat request with 501, which reaches the caller
    // as an HTTP error.
    EXPECT_EQ(outcome.error().as<ProviderError::Http>().status, 501);
}

using RerankEngine = EngineTest<RerankOverTcp>;

TEST_F(RerankEngine, EveryPassageGetsItsOwnScore) {
    const std::vector<std::string> passages{"the sea is wide", "bread and butter", "a lighthouse on the rocks",
                                            "tax forms"};
    auto scores = client().rerank("coast", passages);
    ASSERT_TRUE(scores) << scores.error().message() << "\n" << engine().log();
    ASSERT_EQ(scores->size(), passages.size());
    for (float score : *scores) EXPECT_TRUE(std::isfinite(score));
    // At least two scores must differ. If they were all equal, the order check below would pass
    // even with scores on the wrong passages.
    EXPECT_NE(*std::min_element(scores->begin(), scores->end()), *std::max_element(scores->begin(), scores->end()));

    // The engine sends its results best first; each score still lands on
    // the passage it belongs to.
    const std::vector<std::string> reversed(passages.rbegin(), passages.rend());
    // Asks again with the passages turned round, so a score that followed the position and not the
    // passage would show up.
    auto again = client().rerank("coast", reversed);
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_EQ(again->size(), passages.size());
    for (std::size_t i = 0; i < passages.size(); ++i) {
        // Passage i sits at size - 1 - i in the reversed list: of four passages, number 0 is now
        // number 3. The tolerance allows for small floating-point differences between the two
        // runs.
        EXPECT_NEAR((*again)[passages.size() - 1 - i], (*scores)[i], 1e-5) << passages[i];
    }
}

TEST_F(RerankEngine, NoPassagesGiveNoScores) {
    // An empty list is a success with no scores, not an error, so a caller need not check for it
    // first.
    auto scores = client().rerank("coast", {});
    ASSERT_TRUE(scores) << scores.error().message();
    EXPECT_TRUE(scores->empty());
}

}  // namespace
