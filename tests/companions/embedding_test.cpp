#include "engine/embedding.h"

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include <signal.h>

#include "companion_rig.h"
#include "support/signal_process.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using engine::companion::fit_vector;
using namespace std::chrono_literals;

double length(const std::vector<float>& v) {
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x) * x;
    return std::sqrt(sum);
}

TEST(FitVector, CutsTo256AndScalesToUnitLength) {
    std::vector<float> wide(768);
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<float>(i % 7) - 3.0f;
    auto fitted = fit_vector(wide);
    ASSERT_EQ(fitted.size(), 256u);
    EXPECT_NEAR(length(fitted), 1.0, 1e-6);
    EXPECT_FLOAT_EQ(fitted[1] / fitted[2], wide[1] / wide[2]);

    EXPECT_EQ(fit_vector({0, 0, 0}), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(fit_vector({}), std::vector<float>{});
    EXPECT_EQ(fit_vector({3, 4}), (std::vector<float>{0.6f, 0.8f}));
    // Values whose squares overflow 32 bits still scale in 64.
    auto big = fit_vector({3e30f, 4e30f});
    EXPECT_FLOAT_EQ(big[0], 0.6f);
    const float inf = std::numeric_limits<float>::infinity();
    auto kept = fit_vector({inf, 1});
    EXPECT_EQ(kept[0], inf);
}

TEST(RerankRuns, EachRunOfPassagesStaysBelowTheWindow) {
    using engine::companion::rerank_pair_room;
    using engine::companion::rerank_runs;
    using engine::companion::rerank_window;
    using Runs = std::vector<std::pair<std::size_t, std::size_t>>;
    const std::string query = "coast";
    // The passage bytes that bring a pair of two to the window less `below`.
    const auto second = [&](std::size_t first, std::size_t below) {
        return std::string(rerank_window - below - 2 * (query.size() + rerank_pair_room) - first, 'p');
    };
    const std::string a(100, 'a');
    const struct {
        std::vector<std::string> passages;
        Runs runs;
    } cases[] = {
        {{}, {}},
        {{a}, {{0, 1}}},
        {{a, second(a.size(), 1)}, {{0, 2}}},
        {{a, second(a.size(), 0)}, {{0, 1}, {1, 2}}},
        // Past the window alone, a passage goes on its own, and the next starts a run.
        {{a, std::string(rerank_window, 'x'), a, a}, {{0, 1}, {1, 2}, {2, 4}}},
    };
    for (const auto& c : cases) EXPECT_EQ(rerank_runs(query, c.passages), c.runs) << c.passages.size();
}

TEST(CompanionEngines, NotInstalledSaysSoAndStartsNothing) {
    TempDir dir;
    auto embed = engine::EmbeddingEngine::create(engine_program(), dir / "models/active/nomic-embed-text-v1.5.gguf",
                                                 std::string(engine::embedding_model_id), test_supervisor_options());
    auto rerank = engine::RerankEngine::create(engine_program(), dir / "models/active/bge-reranker-v2-m3.gguf",
                                               std::string(engine::rerank_model_id), test_supervisor_options());
    EXPECT_EQ(embed->document_vector("x").error(),
              providers::ProviderError(providers::ProviderError::Unavailable{
                  "the embedding model nomic-embed-text-v1.5 is not installed"}));
    EXPECT_EQ(rerank->warm().error(), providers::ProviderError(providers::ProviderError::Unavailable{
                                          "the passage order model bge-reranker-v2-m3 is not installed"}));
    EXPECT_FALSE(rerank->installed());
    EXPECT_EQ(rerank->scores("q", {}), std::vector<float>{});
    EXPECT_EQ(rerank->scores("q", {"a"}), std::nullopt);
    EXPECT_EQ(embed->query_vector("q"), std::nullopt);
    rerank->warm_in_background();
    EXPECT_FALSE(rerank->warming_now());
    fs::create_directories(dir / "models/active/bge-reranker-v2-m3.gguf");
    EXPECT_FALSE(rerank->installed());  // a folder is not a model
}

TEST(CompanionEngines, AStartThatFailsIsReportedWithTheEnginesReason) {
    TempDir dir;
    const fs::path model = dir / "broken.gguf";
    write_file(model, "not a model at all");
    auto embed = engine::EmbeddingEngine::create(engine_program(), model, "broken", test_supervisor_options());
    auto failed = embed->document_vector("x");
    ASSERT_FALSE(failed);
    const auto* unavailable = std::get_if<providers::ProviderError::Unavailable>(&failed.error().value());
    ASSERT_NE(unavailable, nullptr);
    EXPECT_TRUE(unavailable->detail.starts_with("the embedding model could not start: ")) << unavailable->detail;
}

TEST(CompanionEngines, TwoDocumentsAtOnceStartOneChildAndQueriesFollow) {
    const fs::path model = tiny_model("embed-320.gguf", "embed", {"--width", "320"});
    auto embed = engine::EmbeddingEngine::create(engine_program(), model, "tiny-embed", test_supervisor_options());
    std::atomic<int> starts{0};
    embed->supervisor->add_listener([&](const engine::EngineState& state) {
        if (state.is<engine::EngineState::Starting>()) starts.fetch_add(1);
    });
    EXPECT_EQ(embed->query_vector("lighthouse"), std::nullopt);  // queries never start it

    providers::ProviderResult<std::vector<float>> first, second;
    std::thread a([&] { first = embed->document_vector("the lighthouse"); });
    std::thread b([&] { second = embed->document_vector("a harbour"); });
    a.join();
    b.join();
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(starts.load(), 1);
    ASSERT_EQ(first->size(), 256u);
    EXPECT_NEAR(length(*first), 1.0, 1e-5);
    EXPECT_NE(*first, *second);

    auto query = embed->query_vector("the lighthouse");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->size(), 256u);
    EXPECT_NEAR(length(*query), 1.0, 1e-5);
    EXPECT_NE(*query, *first);  // the prefixes differ

    embed->stop();
    EXPECT_EQ(embed->query_vector("the lighthouse"), std::nullopt);
}

// A question past the window is refused once and then not sent again: asked
// again with the engine held stopped, a request would wait out the client's
// 30 s limit. Another question is still sent.
TEST(CompanionEngines, AQuestionTheEngineRefusedIsNotSentAgain) {
    const fs::path model = tiny_model("embed-320.gguf", "embed", {"--width", "320"});
    auto embed = engine::EmbeddingEngine::create(engine_program(), model, "tiny-embed", test_supervisor_options());
    ASSERT_TRUE(embed->document_vector("the lighthouse"));
    const std::string long_question(3'000, 'w');
    EXPECT_EQ(embed->query_vector(long_question), std::nullopt);

    const auto pid = embed->supervisor->engine_pid();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(signal_process(static_cast<pid_t>(*pid), SIGSTOP));
    auto again = std::async(std::launch::async, [&] { return embed->query_vector(long_question); });
    const bool answered = again.wait_for(10s) == std::future_status::ready;
    signal_process(static_cast<pid_t>(*pid), SIGCONT);
    EXPECT_TRUE(answered) << "the refused question was sent again";
    EXPECT_EQ(again.get(), std::nullopt);
    EXPECT_TRUE(embed->query_vector("the lighthouse")) << "another question is sent";
    embed->stop();
}

// A question the engine ends on (its process gone while it embeds it) is
// not sent again to the engine its supervisor brings back, nor after another
// question was refused; another is.
TEST(CompanionEngines, AQuestionThatEndsTheEngineIsNotSentAgain) {
    EngineScript script;
    const fs::path model = tiny_model("embed-320.gguf", "embed", {"--width", "320"});
    auto embed = engine::EmbeddingEngine::create(engine_program(), model, "tiny-embed", test_supervisor_options());
    ASSERT_TRUE(embed->document_vector("the lighthouse"));
    const auto first = embed->supervisor->engine_pid();
    const std::string ending = "the lighthouse\n---end the engine---";
    EXPECT_EQ(embed->query_vector(ending), std::nullopt);
    const auto restarted = embed->supervisor->engine_pid();
    ASSERT_TRUE(restarted) << "the supervisor brings the engine back";
    ASSERT_NE(restarted, first) << "the question ended the engine";
    EXPECT_EQ(embed->query_vector(ending), std::nullopt);
    EXPECT_EQ(embed->supervisor->engine_pid(), restarted) << "the question was sent again";
    EXPECT_EQ(embed->query_vector(std::string(3'000, 'w')), std::nullopt) << "past the window";
    EXPECT_EQ(embed->query_vector(ending), std::nullopt);
    EXPECT_EQ(embed->supervisor->engine_pid(), restarted) << "sent again once another question was refused";
    EXPECT_TRUE(embed->query_vector("a harbour")) << "another question is sent";
    embed->stop();
}

// A stop asked for while a text is in the engine (the app quitting, the
// model removed) is no fault of the text: it is not refused, and no engine
// is started again to send it once more. The read is held at its first
// silent step while the stop is asked for.
TEST(CompanionEngines, AStopAskedForWithATextInTheEngineBlamesNoText) {
    TempDir dir;
    const fs::path model = tiny_model("embed-320.gguf", "embed", {"--width", "320"});
    auto embed = engine::EmbeddingEngine::create(engine_program(), model, "tiny-embed", test_supervisor_options());
    ASSERT_TRUE(embed->document_vector("the lighthouse"));
    const auto pid = embed->supervisor->engine_pid();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(signal_process(static_cast<pid_t>(*pid), SIGSTOP));  // silent, so the read waits a step
    providers::ProviderResult<std::vector<float>> asked = std::vector<float>{};
    {
        MeddleAtGate stop_there(dir / "gate", "engine::read_body::idle::1", [&] { embed->stop(); });
        asked = embed->document_vector("a harbour");
    }
    ASSERT_FALSE(asked);
    EXPECT_FALSE(engine::refused_for_content(asked.error())) << asked.error().message();
    EXPECT_FALSE(embed->running()) << "an engine was started again for the text";
}

// An engine that stops answering holds one embedding no longer than the
// companion's request deadline: held stopped for less than it, the answer
// still comes; held past it, the request ends in the deadline's time, not
// the 30 s a companion waits by default.
TEST(CompanionEngines, ARequestToAFrozenEngineEndsAtItsDeadline) {
    const fs::path model = tiny_model("embed-320.gguf", "embed", {"--width", "320"});
    auto options = test_supervisor_options();
    options.companion_request = 4s;
    auto embed = engine::EmbeddingEngine::create(engine_program(), model, "tiny-embed", options);
    ASSERT_TRUE(embed->document_vector("the lighthouse"));
    const auto pid = embed->supervisor->engine_pid();
    ASSERT_TRUE(pid);

    ASSERT_TRUE(signal_process(static_cast<pid_t>(*pid), SIGSTOP));
    auto within = std::async(std::launch::async, [&] { return embed->document_vector("a harbour"); });
    std::this_thread::sleep_for(1s);  // held stopped well inside the deadline
    signal_process(static_cast<pid_t>(*pid), SIGCONT);
    ASSERT_EQ(within.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(within.get()) << "an engine that answers inside the deadline is waited for";

    ASSERT_TRUE(signal_process(static_cast<pid_t>(*pid), SIGSTOP));
    const auto sent = std::chrono::steady_clock::now();
    auto past = std::async(std::launch::async, [&] { return embed->document_vector("a quay"); });
    const bool ended = past.wait_for(15s) == std::future_status::ready;
    const auto waited = std::chrono::steady_clock::now() - sent;
    signal_process(static_cast<pid_t>(*pid), SIGCONT);
    ASSERT_TRUE(ended) << "the request waited past its deadline";
    EXPECT_FALSE(past.get()) << "no answer came from a stopped engine";
    EXPECT_GE(waited, 3500ms) << "the deadline is waited out, not cut short";
    embed->stop();
}

TEST(CompanionEngines, RerankWarmsOnceAndScoresEachPassage) {
    const fs::path model = tiny_model("rerank.gguf", "rerank");
    auto rerank = engine::RerankEngine::create(engine_program(), model, "tiny-rerank", test_supervisor_options());
    std::atomic<int> starts{0};
    rerank->supervisor->add_listener([&](const engine::EngineState& state) {
        if (state.is<engine::EngineState::Starting>()) starts.fetch_add(1);
    });
    EXPECT_EQ(rerank->scores("coast", {"a", "b"}), std::nullopt);  // scores never start it
    rerank->warm_in_background();
    EXPECT_TRUE(rerank->warming_now());
    rerank->warm_in_background();  // already warming: no second thread
    for (int i = 0; i < 600 && rerank->warming_now(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(rerank->warming_now());
    EXPECT_TRUE(rerank->running());
    EXPECT_EQ(starts.load(), 1);
    EXPECT_TRUE(rerank->warm());
    EXPECT_EQ(starts.load(), 1);

    const std::vector<std::string> passages{"the lighthouse on the coast", "a recipe for bread", "harbour lights"};
    auto scores = rerank->scores("coast", passages);
    ASSERT_TRUE(scores);
    EXPECT_EQ(scores->size(), passages.size());
    for (float s : *scores) EXPECT_TRUE(std::isfinite(s));
    rerank->warm_in_background();  // running: nothing to do
    EXPECT_FALSE(rerank->warming_now());
}

}  // namespace
}  // namespace tolvar::testing
