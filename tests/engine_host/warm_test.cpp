// Warm-up over the real engine: the five outcomes and the events each posts.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>
#include <mutex>

#include "engine/warm.h"
#include "host_rig.h"
#include "settings/store.h"

namespace tolvar::engine {
namespace {

using namespace std::chrono_literals;
using testing::HostRig;

// Flattens events into strings such as "beta:loading", keeping their order. The phase is read out
// of to_json(), so the comparisons check the serialized form of an event too.
std::vector<std::string> phases(const std::vector<WarmEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.model + ":" + e.to_json()["phase"].get<std::string>());
    return out;
}

TEST(WarmUp, TheFiveOutcomesAndTheirEvents) {
    HostRig rig;
    rig.install("alpha", "Alpha", testing::tiny_chat_model());
    rig.install("beta", "Beta", testing::tiny_chat_model());
    // The run queue of the machine running the tests follows the other tests.
    // Held saturated at first: the one sample waits for a warm-up that is not.
    bool saturated = true;
    // The lambda reads saturated by reference at the time of the call, so flipping the variable
    // further down changes what the warmer is told. The variable is declared before the warmer and
    // so outlives it.
    Warmer warmer(rig.host, rig.host->provider(), rig.db, [&] { return std::optional<bool>(saturated); });
    std::mutex mutex;
    std::vector<WarmEvent> events;
    // The lock is needed because warm() also runs on a std::async thread later in this test, while
    // take() reads the same vector from the test's own thread.
    warmer.board()->add_listener([&](const WarmEvent& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    });
    // Swaps in an empty vector, so an expectation sees just the events posted since the previous
    // take().
    auto take = [&] {
        std::lock_guard lock(mutex);
        return phases(std::exchange(events, {}));
    };
    const auto idle = [] { return false; };
    const auto busy = [] { return true; };

    auto samples = [&] {
        auto rate = rig.db->with_conn([](db::Connection& c) { return settings::SettingsStore(c).speed_rate(); });
        // A failed read counts as 99, which cannot pass for the 0 or 1 samples expected below.
        return rate ? rate->samples.size() : std::size_t(99);
    };
    auto warmed = warmer.warm("beta", idle);
    ASSERT_TRUE(warmed) << warmed.error().message();
    EXPECT_EQ(*warmed, WarmOutcome::warmed);
    EXPECT_EQ(take(), (std::vector<std::string>{"beta:loading", "beta:ready"}));
    EXPECT_EQ(samples(), 0u) << "a speed measured on a saturated machine is not kept";

    saturated = false;
    // Alpha is warmed after beta, which leaves alpha loaded. The rows of the table below depend on
    // that order.
    warmed = warmer.warm("alpha", idle);
    ASSERT_TRUE(warmed) << warmed.error().message();
    EXPECT_EQ(*warmed, WarmOutcome::warmed);
    EXPECT_EQ(take(), (std::vector<std::string>{"alpha:loading", "alpha:ready"}));
    EXPECT_EQ(samples(), 1u) << "the one-time speed test stored its sample";
    EXPECT_FALSE(rig.host->take_last_load_ms()) << "the load belongs to the warm-up";

    struct Case {
        const char* model;
        bool reply_running;
        WarmOutcome outcome;
        std::vector<std::string> posted;
    };
    // None of these rows changes the loaded model, so alpha stays warm throughout. Row three shows
    // that a running reply does not matter once the model is loaded, while row two shows that it
    // keeps beta from being loaded and that nothing is posted.
    const Case cases[] = {
        {"alpha", false, WarmOutcome::already_warm, {"alpha:ready"}},
        {"beta", true, WarmOutcome::busy, {}},
        {"alpha", true, WarmOutcome::already_warm, {"alpha:ready"}},
        {"system-apple-intelligence", false, WarmOutcome::system, {}},
    };
    for (const auto& c : cases) {
        // The two lambdas have unrelated types. Wrapping one in std::function gives the
        // conditional a common type.
        auto outcome = warmer.warm(c.model, c.reply_running ? std::function<bool()>(busy) : idle);
        ASSERT_TRUE(outcome) << c.model << ": " << outcome.error().message();
        EXPECT_EQ(*outcome, c.outcome) << c.model;
        EXPECT_EQ(take(), c.posted) << c.model;
    }

    // A second warm-up of a model whose first is still running.
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool open = false;
    int calls = 0;
    auto blocking = [&] {
        std::unique_lock lock(gate_mutex);
        // The wait releases gate_mutex while it sleeps, so the polling loop below can read calls
        // and see 2.
        if (++calls == 2) gate.wait(lock, [&] { return open; });  // after the load, before the speed test
        return false;
    };
    // The async policy forces a thread of its own. A deferred call would not start before
    // first.get(), and the loop below would wait for nothing.
    auto first = std::async(std::launch::async, [&] { return warmer.warm("beta", blocking); });
    // Polls for up to 600 times 50 ms, about 30 seconds.
    for (int i = 0; i < 600; ++i) {
        {
            std::lock_guard lock(gate_mutex);
            if (calls >= 2) break;
        }
        std::this_thread::sleep_for(50ms);
    }
    auto second = warmer.warm("beta", idle);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, WarmOutcome::already_running);
    {
        std::lock_guard lock(gate_mutex);
        // Set under the mutex, so the waiter cannot check the old value and then miss the
        // notification.
        open = true;
    }
    gate.notify_all();
    auto first_outcome = first.get();
    ASSERT_TRUE(first_outcome) << first_outcome.error().message();
    EXPECT_EQ(*first_outcome, WarmOutcome::warmed);
    // One pair of events for two calls: the second warm-up posted nothing of its own.
    EXPECT_EQ(take(), (std::vector<std::string>{"beta:loading", "beta:ready"}));
    EXPECT_EQ(rig.host->loaded_id(), "beta");

    // Gamma was not installed in the rig. Loading is still posted before the failure, so a
    // listener sees a start and an end here too.
    auto failed = warmer.warm("gamma", idle);
    ASSERT_FALSE(failed);
    EXPECT_EQ(take(), (std::vector<std::string>{"gamma:loading", "gamma:failed"}));
    EXPECT_EQ(warmer.board()->last()->to_json(),
              json::parse(R"({"model":"gamma","phase":"failed","reason":"the chat engine is not ready: the model gamma is not installed. Install it from Models."})")
                  .value());

    // The pid is read before unload(), while there is still an engine to ask about.
    const auto pid = rig.supervisor->engine_pid();
    ASSERT_TRUE(pid);
    rig.host->unload();
    // The sitter kills the engine as it goes; the system reaps it a moment later.
    const auto proc = std::filesystem::path("/proc") / std::to_string(*pid);
    // A killed process keeps its /proc entry until it is reaped, hence the wait of up to 100 times
    // 30 ms, about 3 seconds.
    for (int i = 0; i < 100 && std::filesystem::exists(proc); ++i) std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(std::filesystem::exists(proc)) << "quitting leaves no engine";
}

TEST(WarmUp, TheRequestIsTheTurnPromptAndOneGreedyToken) {
    const auto request = warm_request(chat::opening::Opening{}, "alpha");
    EXPECT_EQ(request.model, "alpha");
    ASSERT_EQ(request.messages.size(), 2u);
    EXPECT_EQ(request.messages[0].role, providers::Role::system);
    // Even a default Opening yields a system message with text in it.
    EXPECT_FALSE(request.messages[0].content.empty());
    EXPECT_EQ(request.messages[1].content, "Hi");
    EXPECT_EQ(request.max_tokens, 1u);
    EXPECT_EQ(request.reasoning_budget, 0u);
    EXPECT_EQ(request.temperature, 0.0f);
    EXPECT_TRUE(request.tools.empty());
}

}  // namespace
}  // namespace tolvar::engine
