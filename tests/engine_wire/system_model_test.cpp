// The system model bridge on a scripted backend: availability refusals, the
// instructions-plus-prompt call, snapshots made into pieces, stops, error
// words, the alias walk and the token estimate; and the local provider
// handing system model ids to it.
#include <gtest/gtest.h>

#include <thread>

#include "engine/supervisor.h"
#include "engine/system_model.h"
#include "printers.h"
#include "providers/local.h"

namespace tolvar::engine {
namespace {

using providers::CancelPair;
using providers::ChatMessage;
using providers::ChatRequest;
using providers::CollectingSink;
using providers::FinishReason;
using providers::ProviderError;
using providers::Role;
using providers::StreamEvent;

// Answers with its snapshots, on a thread of its own as the system's
// framework does, and records the call it was given.
class ScriptedBackend final : public SystemModelBackend {
public:
    SystemStatus availability() override { return status; }
    std::optional<std::string> respond(std::string_view instructions, std::string_view prompt,
                                       const SnapshotCallback& snapshot) override {
        ++calls;
        seen_instructions = instructions;
        seen_prompt = prompt;
        std::thread([&] {
            for (std::size_t i = 0; i < snapshots.size(); ++i) {
                if (i == cancel_before && on_cancel) on_cancel();
                if (!snapshot(snapshots[i])) {
                    stopped_at = i;
                    break;
                }
            }
        }).join();
        return error;
    }

    SystemStatus status = SystemStatus::ready;
    std::vector<std::string> snapshots;
    std::optional<std::string> error;
    std::size_t cancel_before = SIZE_MAX;
    std::function<void()> on_cancel;
    int calls = 0;
    std::optional<std::size_t> stopped_at;
    std::string seen_instructions;
    std::string seen_prompt;
};

ChatRequest request_for(std::string model, std::vector<ChatMessage> messages = {}) {
    ChatRequest request;
    request.model = std::move(model);
    request.messages = std::move(messages);
    return request;
}

std::shared_ptr<SystemModel> model_over(std::shared_ptr<ScriptedBackend> backend,
                                        std::string id = "system-apple-intelligence") {
    return std::make_shared<SystemModel>(SystemModel{{}, std::move(id), std::move(backend)});
}

std::vector<std::string> pieces(const CollectingSink& sink) {
    std::vector<std::string> out;
    for (const auto& event : sink.events)
        if (event.is<StreamEvent::Text>()) out.push_back(event.as<StreamEvent::Text>().piece);
    return out;
}

TEST(SystemModel, AnUnavailableModelIsRefusedAfterStarted) {
    const std::pair<SystemStatus, std::string> cases[] = {
        {SystemStatus::turnOn, "system:off:system-apple-intelligence"},
        {SystemStatus::unsupported, "system:unsupported:system-apple-intelligence"},
        {SystemStatus::downloading, "system:preparing:system-apple-intelligence"},
        {SystemStatus::needsDownload, "system:preparing:system-apple-intelligence"},
    };
    for (const auto& [status, text] : cases) {
        auto backend = std::make_shared<ScriptedBackend>();
        backend->status = status;
        CollectingSink sink;
        auto out = model_over(backend)->stream(request_for("system-apple-intelligence"), sink, {});
        ASSERT_FALSE(out) << text;
        EXPECT_EQ(out.error(), ProviderError(ProviderError::Unavailable{text}));
        ASSERT_EQ(sink.events.size(), 2u) << text;
        EXPECT_TRUE(sink.events[0].is<StreamEvent::Started>());
        EXPECT_EQ(sink.events[1], StreamEvent{StreamEvent::Failed{out.error()}});
        EXPECT_EQ(backend->calls, 0) << "no answer is asked of a model that is not ready";
    }
}

TEST(SystemModel, SnapshotsBecomeTheNewPartOfEachOne) {
    struct Case {
        std::vector<std::string> snapshots;
        std::vector<std::string> pieces;
        std::string text;
    };
    const Case cases[] = {
        {{"Hel", "Hello", "Hello"}, {"Hel", "lo"}, "Hello"},
        // A rewrite sends its tail again; the common prefix is "Hello ".
        {{"Hello world", "Hello there"}, {"Hello world", "there"}, "Hello there"},
        // A shorter snapshot that the answer already starts with changes nothing.
        {{"Hello", "Hel", "Hello!"}, {"Hello", "!"}, "Hello!"},
        // é and è share their first byte but not their character.
        {{"caf\xC3\xA9", "caf\xC3\xA8s"}, {"caf\xC3\xA9", "\xC3\xA8s"}, "caf\xC3\xA8s"},
    };
    for (const auto& c : cases) {
        auto backend = std::make_shared<ScriptedBackend>();
        backend->snapshots = c.snapshots;
        CollectingSink sink;
        auto out = model_over(backend)->stream(request_for("system-apple-intelligence"), sink, {});
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(pieces(sink), c.pieces);
        EXPECT_EQ(out->text, c.text);
        EXPECT_EQ(out->finish, FinishReason(FinishReason::Stop{}));
        EXPECT_FALSE(out->usage.has_value());
        EXPECT_TRUE(out->reasoning.empty());
        ASSERT_GE(sink.events.size(), 2u);
        const auto& started = sink.events.front();
        ASSERT_TRUE(started.is<StreamEvent::Started>());
        EXPECT_EQ(started.as<StreamEvent::Started>().id, out->id);
        EXPECT_EQ(out->id.size(), 4u + 16u);
        EXPECT_TRUE(out->id.starts_with("msg_"));
        EXPECT_EQ(out->id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << out->id;
        EXPECT_EQ(sink.events.back(), StreamEvent{StreamEvent::Finished{FinishReason::Stop{}}});
    }
}

TEST(SystemModel, MessagesBecomeInstructionsAndPromptLines) {
    auto backend = std::make_shared<ScriptedBackend>();
    auto model = model_over(backend);
    CollectingSink sink;
    ASSERT_TRUE(model->stream(request_for("system-apple-intelligence",
                                          {ChatMessage::make(Role::system, "Be brief."),
                                           ChatMessage::make(Role::user, "  Hi \n"),
                                           ChatMessage::make(Role::assistant, "Hello!"),
                                           ChatMessage::make(Role::system, "   "),
                                           ChatMessage::make(Role::tool, " {\"ok\":true} "),
                                           ChatMessage::make(Role::system, "Answer in English."),
                                           ChatMessage::make(Role::user, "Thanks")}),
                              sink, {}));
    EXPECT_EQ(backend->seen_instructions, "Be brief.\n\nAnswer in English.");
    EXPECT_EQ(backend->seen_prompt, "Person: Hi\nTolvar: Hello!\n{\"ok\":true}\nPerson: Thanks\nTolvar:");

    ASSERT_TRUE(model->stream(request_for("system-apple-intelligence"), sink, {}));
    EXPECT_EQ(backend->seen_instructions, "");
    EXPECT_EQ(backend->seen_prompt, "Tolvar:");
}

TEST(SystemModel, StopsBeforeAndDuringTheAnswer) {
    {
        auto backend = std::make_shared<ScriptedBackend>();
        backend->snapshots = {"never"};
        CancelPair cancel;
        cancel.outer = providers::CancelToken();
        cancel.outer->cancel();
        CollectingSink sink;
        auto out = model_over(backend)->stream(request_for("system-apple-intelligence"), sink, cancel);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->finish, FinishReason(FinishReason::Cancelled{}));
        EXPECT_EQ(out->text, "");
        EXPECT_EQ(backend->calls, 0);
        ASSERT_EQ(sink.events.size(), 2u);
        EXPECT_EQ(sink.events[1], StreamEvent{StreamEvent::Finished{FinishReason::Cancelled{}}});
    }
    {
        // The person stops it after the second snapshot: the callback says
        // stop at the third and the answer so far is kept.
        auto backend = std::make_shared<ScriptedBackend>();
        backend->snapshots = {"One", "One two", "One two three"};
        CancelPair cancel;
        backend->cancel_before = 2;
        backend->on_cancel = [&] { cancel.own.cancel(); };
        CollectingSink sink;
        auto out = model_over(backend)->stream(request_for("system-apple-intelligence"), sink, cancel);
        ASSERT_TRUE(out);
        EXPECT_EQ(backend->stopped_at, 2u);
        EXPECT_EQ(out->text, "One two");
        EXPECT_EQ(pieces(sink), (std::vector<std::string>{"One", " two"}));
        EXPECT_EQ(sink.events.back(), StreamEvent{StreamEvent::Finished{FinishReason::Cancelled{}}});
    }
}

TEST(SystemModel, ErrorWordsBecomeRefusalCodes) {
    const std::pair<std::string, std::string> cases[] = {
        {"busy", "busy"},
        {"toolong", "toolong"},
        {"language", "language"},
        {"declined", "declined"},
        {"the prompt cannot hold a zero byte", "declined"},
        {"Busy", "declined"},
        {"", "declined"},
    };
    for (const auto& [word, code] : cases) {
        auto backend = std::make_shared<ScriptedBackend>();
        backend->snapshots = {"Part of it"};
        backend->error = word;
        CollectingSink sink;
        auto out = model_over(backend, "system-gemini-nano")->stream(request_for("system-gemini-nano"), sink, {});
        ASSERT_FALSE(out) << word;
        EXPECT_EQ(out.error(), ProviderError(ProviderError::Unavailable{"system:" + code + ":system-gemini-nano"}));
        EXPECT_EQ(sink.events.back(), StreamEvent{StreamEvent::Failed{out.error()}});
    }
}

TEST(SystemModel, TheAliasWalkChoosesWhoAnswersAndNamesRefusals) {
    auto root_backend = std::make_shared<ScriptedBackend>();
    auto fast_backend = std::make_shared<ScriptedBackend>();
    auto deeper_backend = std::make_shared<ScriptedBackend>();
    fast_backend->status = SystemStatus::turnOn;
    deeper_backend->snapshots = {"from the deeper one"};
    auto root = model_over(root_backend, "system-gemini-nano");
    auto fast = model_over(fast_backend, "system-gemini-nano-fast");
    auto deeper = model_over(deeper_backend, "system-gemini-nano-fast");
    fast->aliases = {model_over(root_backend, "system-phi-silica"), deeper};
    root->aliases = {fast, model_over(root_backend, "system-gemini-nano-fast")};

    CollectingSink sink;
    auto out = root->stream(request_for("system-gemini-nano-fast"), sink, {});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->text, "from the deeper one") << "the walk goes on through the first alias of that id";

    // An id no alias has: the root answers, under its own id.
    root_backend->status = SystemStatus::downloading;
    out = root->stream(request_for("system-apple-intelligence"), sink, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), ProviderError(ProviderError::Unavailable{"system:preparing:system-gemini-nano"}));

    // Refusals name the model reached, not the one asked for.
    deeper_backend->status = SystemStatus::turnOn;
    out = root->stream(request_for("system-gemini-nano-fast"), sink, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), ProviderError(ProviderError::Unavailable{"system:off:system-gemini-nano-fast"}));

    // A chain that comes back on itself still ends.
    auto looped = model_over(deeper_backend, "system-phi-silica");
    looped->aliases = {looped};
    EXPECT_EQ(&looped->resolve("system-phi-silica"), looped.get());
    looped->aliases.clear();
}

TEST(SystemModel, TokenEstimateIsAQuarterOfTheCharactersRoundedUp) {
    const std::pair<std::string, std::vector<std::uint32_t>> cases[] = {
        {"", {}},
        {"abcde", {0, 1}},
        {"\xC3\xA9\xE6\x88\x91\xF0\x9F\x99\x82\xC3\xBC", {0}},  // four characters, ten bytes
        {"abcd", {0}},
        {"abcdefghi", {0, 1, 2}},
    };
    for (const auto& [text, ids] : cases) EXPECT_EQ(EstimateTokens().tokenize(text).value(), ids) << text;
}

TEST(SystemModel, TheLocalProviderHandsSystemIdsToTheSystemModel) {
    auto supervisor = std::shared_ptr<EngineSupervisor>(EngineSupervisor::with_options("/nonexistent/engine", {}));
    auto backend = std::make_shared<ScriptedBackend>();
    backend->snapshots = {"Hi there"};

    providers::LocalProvider without(supervisor, nullptr);
    CollectingSink quiet;
    auto unknown = without.stream(request_for("system-apple-intelligence"), quiet, {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), ProviderError(ProviderError::UnknownModel{"system-apple-intelligence"}));
    EXPECT_TRUE(quiet.events.empty());

    providers::LocalProvider with(supervisor, model_over(backend));
    CollectingSink sink;
    auto answered = with.stream(request_for("system-apple-intelligence", {ChatMessage::make(Role::user, "Hi")}), sink, {});
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(answered->text, "Hi there");
    EXPECT_EQ(backend->seen_prompt, "Person: Hi\nTolvar:");

    // One letter short of a system id is an engine model: the engine is not running.
    auto engine_model = with.stream(request_for("system-apple-intelligenc"), sink, {});
    ASSERT_FALSE(engine_model);
    EXPECT_TRUE(engine_model.error().is<ProviderError::Unavailable>());
    EXPECT_EQ(engine_model.error().as<ProviderError::Unavailable>().detail, "the engine is not ready (Stopped)");
    EXPECT_EQ(backend->calls, 1);
}

}  // namespace
}  // namespace tolvar::engine
