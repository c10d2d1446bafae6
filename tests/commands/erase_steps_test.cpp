// The erase's own steps in process: the time-limited runner and the removal
// of saved keys with its give-up checks.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "commands/erase.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using commands::settings::GiveUp;
using commands::settings::KeyRemoval;

// Flattens a result into one string, so a single comparison covers all three outcomes: "ok", a
// storage failure's own detail, or the general message of another error.
std::string detail(const Result<>& result) {
    if (result) return "ok";
    auto* failure = result.error().as<errors::StorageFailure>();
    return failure ? failure->detail : result.error().message();
}

TEST(EraseRunner, AnswersTheWorkOrGivesUpAtTheBudget) {
    auto give_up = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(detail(commands::settings::run_within(1s, give_up, [] { return Result<>{}; })), "ok");
    EXPECT_EQ(detail(commands::settings::run_within(1s, give_up, []() -> Result<> {
                  return std::unexpected(CoreError::storage("its own failure"));
              })),
              "its own failure");
    // A throw must not escape the runner. It comes back as an error result with a fixed text, and
    // the exception's "x" is not carried along.
    EXPECT_EQ(detail(commands::settings::run_within(1s, give_up, []() -> Result<> { throw std::runtime_error("x"); })),
              "the erase task ended unexpectedly");
    // The slow run below shares this flag. Were it already set, the loop there would end at once
    // and the time limit would never be reached.
    EXPECT_FALSE(give_up->load());

    auto stopped = std::make_shared<std::atomic<bool>>(false);
    // Captures both shared pointers by value, because this work goes on after run_within has
    // answered and must keep the flags alive.
    auto slow = [give_up, stopped]() -> Result<> {
        while (!give_up->load()) std::this_thread::sleep_for(5ms);
        stopped->store(true);
        return {};
    };
    EXPECT_EQ(detail(commands::settings::run_within(100ms, give_up, slow)), "the erase did not finish in time");
    EXPECT_TRUE(give_up->load());
    // The runner answers without waiting for the late work, so this allows it up to 200 x 5 ms,
    // one second, to notice the flag.
    for (int i = 0; i < 200 && !stopped->load(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(stopped->load()) << "the late work stops at its next check";
}

struct Keys {
    std::shared_ptr<secrets::MemorySecretStore> store = std::make_shared<secrets::MemorySecretStore>();
    GiveUp erase = std::make_shared<std::atomic<bool>>(false);
    GiveUp step = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(4);
    // The plain 4 matches the counter's starting value, so the removal may go on until a flag is
    // set or the counter moves.
    KeyRemoval checks() { return {erase, step, generation, 4}; }
    Keys() {
        for (const char* name : {"provider-key:openai", "provider-key:gone-server", "tool-token", "at-rest-key"})
            (void)store->set(name, "secret");
    }
};

TEST(EraseKeys, RemovesTheListedProvidersEveryOtherEntryAndTheStoreKey) {
    Keys keys;
    // "gone-server" is saved but not listed and still goes, while "never-saved" is listed without
    // an entry and causes no failure.
    EXPECT_EQ(detail(commands::settings::remove_saved_keys(*keys.store, {"openai", "never-saved"}, keys.checks())), "ok");
    EXPECT_TRUE(keys.store->list()->empty());
}

TEST(EraseKeys, StopsOnEitherGiveUpFlagOrANewStartUp) {
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        Keys keys;
        if (which == 0) keys.erase->store(true);
        if (which == 1) keys.step->store(true);
        // Moves the counter from 4 to 5, so it no longer equals the number handed over by
        // checks().
        if (which == 2) keys.generation->fetch_add(1);
        EXPECT_EQ(detail(commands::settings::remove_saved_keys(*keys.store, {"openai"}, keys.checks())),
                  "the erase was given up on and removed no more keys");
        EXPECT_EQ(keys.store->list()->size(), 4u) << "nothing removed";
    }
}

}  // namespace
}  // namespace tolvar::testing
