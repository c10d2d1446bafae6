/*
 * Checks the rules of the provider layer: how finish words are mapped, how errors read as text,
 * how a pair of flags cancels, and how the registry keeps its providers. The registry tests fill
 * it with a stub and compare the ids in the order the registry lists them, so that order is part
 * of what is checked. Providers are held through shared pointers, which lets one taken from the
 * registry live on after its removal. The last test registers and looks up from four threads at
 * once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "providers/registry.h"
#include "providers/types.h"
#include "printers.h"

using namespace tolvar::providers;

namespace {

// The least a registry entry needs: an id, no models, and a refusal for each request. Neither the
// sink nor the cancel flags are touched.
class NamedProvider final : public ChatProvider {
public:
    explicit NamedProvider(std::string id, int tag = 0) : id_(std::move(id)), tag(tag) {}
    // The reference points into this object, so a caller must hold the provider for as long as it
    // uses the id.
    const ProviderId& provider_id() const override { return id_; }
    ProviderResult<std::vector<OfferedModel>> models() override { return std::vector<OfferedModel>{}; }
    ProviderResult<StreamOutcome> stream(ChatRequest, StreamSink&, const CancelPair&) override {
        return std::unexpected(ProviderError::Busy{});
    }
    // Drops the extras and goes through stream, so a turn is answered with Busy too.
    ProviderResult<StreamOutcome> stream_turn(ChatRequest request, TurnExtras, StreamSink& sink,
                                              const CancelPair& cancel) override {
        return stream(std::move(request), sink, cancel);
    }

private:
    ProviderId id_;

public:
    // Tells apart two providers registered under the same id, which the id alone cannot do.
    int tag;
};

// Copies the ids into plain strings, in the registry's order, so that they compare with a literal
// list.
std::vector<std::string> ids_of(const ProviderRegistry& registry) {
    std::vector<std::string> ids;
    for (const auto& id : registry.provider_ids()) ids.push_back(id.as_str());
    return ids;
}

}  // namespace

// The match is exact and case-sensitive. A word outside the three is kept as it came: "STOP"
// becomes Other with the text "STOP", not Stop.
TEST(FinishReason, FromWireMapsExactlyThreeWords) {
    EXPECT_EQ(FinishReason::from_wire("stop"), FinishReason(FinishReason::Stop{}));
    EXPECT_EQ(FinishReason::from_wire("length"), FinishReason(FinishReason::Length{}));
    EXPECT_EQ(FinishReason::from_wire("tool_calls"), FinishReason(FinishReason::ToolCalls{}));
    EXPECT_EQ(FinishReason::from_wire(""), FinishReason(FinishReason::Other{""}));
    EXPECT_EQ(FinishReason::from_wire("STOP"), FinishReason(FinishReason::Other{"STOP"}));
    EXPECT_EQ(FinishReason::from_wire("content_filter"), FinishReason(FinishReason::Other{"content_filter"}));
}

TEST(ProviderError, DisplayTexts) {
    // RateLimited appears twice because its wait is optional: 30 adds "retry in 30 s", and without
    // a value that part is left out. NothingSent prints the name of its refusal.
    const std::vector<std::pair<ProviderError, std::string>> cases = {
        {ProviderError::Unavailable{"no engine"}, "provider unavailable: no engine"},
        {ProviderError::Busy{}, "another answer is being written"},
        {ProviderError::Http{503, "loading"}, "HTTP 503: loading"},
        {ProviderError::Connection{"refused"}, "connection error: refused"},
        {ProviderError::Protocol{"bad"}, "protocol error: bad"},
        {ProviderError::UnknownModel{"m1"}, "unknown model: m1"},
        {ProviderError::Unreachable{"dns"}, "provider not reachable: dns"},
        {ProviderError::KeyRejected{401}, "the provider rejected the API key (HTTP 401)"},
        {ProviderError::RateLimited{30}, "the provider is rate limiting requests, retry in 30 s"},
        {ProviderError::RateLimited{std::nullopt}, "the provider is rate limiting requests"},
        {ProviderError::NothingSent{SendRefusal::LedgerUnwritable}, "nothing was sent: LedgerUnwritable"},
        {ProviderError::NothingSent{SendRefusal::BadAddress}, "nothing was sent: BadAddress"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(CancelPair, EitherFlagCancels) {
    // Without an outer token the answer depends on the own flag alone.
    CancelPair alone;
    EXPECT_FALSE(alone.is_set());
    CancelToken copy = alone.own;
    copy.cancel();
    EXPECT_TRUE(alone.is_set()) << "copies share the flag";

    CancelPair with_outer{CancelToken{}, CancelToken{}};
    EXPECT_FALSE(with_outer.is_set());
    // Only the outer flag is set here; the own one stays clear, and the pair still counts as
    // cancelled.
    with_outer.outer->cancel();
    EXPECT_TRUE(with_outer.is_set());
}

TEST(ProviderRegistry, RegisteringAnIdAgainReplacesItAtTheEnd) {
    ProviderRegistry registry;
    registry.register_provider(std::make_shared<NamedProvider>("local", 1));
    registry.register_provider(std::make_shared<NamedProvider>("cloud:a"));
    registry.register_provider(std::make_shared<NamedProvider>("local", 2));
    // The second "local" neither stays in first place nor adds a third entry: the old one goes and
    // the new one is put behind "cloud:a".
    EXPECT_EQ(ids_of(registry), (std::vector<std::string>{"cloud:a", "local"}));
    auto local = registry.get("local");
    ASSERT_TRUE(local);
    // The first star opens the lookup result, the second the pointer. The cast holds because this
    // test registers nothing but NamedProvider; tag 2 proves that the later object is the one
    // kept.
    EXPECT_EQ(static_cast<NamedProvider&>(**local).tag, 2);
    EXPECT_FALSE(registry.get("LOCAL")) << "ids compare case-sensitively";
}

TEST(ProviderRegistry, UnregisterUnknownChangesNothing) {
    ProviderRegistry registry;
    registry.register_provider(std::make_shared<NamedProvider>("local"));
    EXPECT_FALSE(registry.unregister("cloud:nope"));
    EXPECT_EQ(ids_of(registry), (std::vector<std::string>{"local"}));
    EXPECT_TRUE(registry.unregister("local"));
    EXPECT_TRUE(registry.snapshot().empty());
}

TEST(ProviderRegistry, EraseRemovesCloudProvidersOnly) {
    ProviderRegistry registry;
    registry.register_provider(std::make_shared<NamedProvider>("local"));
    registry.register_provider(std::make_shared<NamedProvider>("cloud:one"));
    registry.register_provider(std::make_shared<NamedProvider>("cloud:two"));
    registry.register_provider(std::make_shared<NamedProvider>("cloudy"));
    // "cloudy" begins with "cloud" but lacks the colon, so it is not counted as a cloud provider.
    // The two that remain keep their order.
    EXPECT_EQ(unregister_cloud_providers(registry), 2u);
    EXPECT_EQ(ids_of(registry), (std::vector<std::string>{"local", "cloudy"}));
}

TEST(ProviderRegistry, ProviderTakenOutOutlivesUnregister) {
    ProviderRegistry registry;
    registry.register_provider(std::make_shared<NamedProvider>("cloud:x", 7));
    // Taken before the removal, this result keeps a share in the provider, so the id read below
    // still belongs to a living object.
    auto taken = registry.get("cloud:x");
    ASSERT_TRUE(registry.unregister("cloud:x"));
    ASSERT_TRUE(taken);
    EXPECT_EQ((*taken)->provider_id().as_str(), "cloud:x");
}

TEST(ProviderRegistry, ConcurrentRegisterAndLookup) {
    ProviderRegistry registry;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop changes it while threads run. Each
        // thread replaces its own id again and again and looks up its neighbour's; thread 3 asks
        // for (3 + 1) % 4 = 0. That neighbour may not be registered yet, so the answer is not
        // checked.
        threads.emplace_back([&registry, t] {
            for (int i = 0; i < 500; ++i) {
                registry.register_provider(std::make_shared<NamedProvider>("cloud:" + std::to_string(t)));
                (void)registry.get("cloud:" + std::to_string((t + 1) % 4));
                (void)registry.provider_ids();
            }
        });
    }
    // The threads use the registry by reference, so they must end before it is read here and
    // destroyed.
    for (auto& thread : threads) thread.join();
    auto ids = ids_of(registry);
    // The listing order depends on which thread registered last, so it is sorted before comparing.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"cloud:0", "cloud:1", "cloud:2", "cloud:3"}));
}
