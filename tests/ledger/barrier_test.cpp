// The due list holds its reader guard up to its return: a Forget of a listed
// commitment that starts while the list pauses there has to wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "barrier.h"
#include "ledger/due.h"
#include "ledger/fixture.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;

struct PauseAt {
    PauseAt() {
        setenv("TOLVAR_PAUSE_AT", "ledger::due_list::before_return", 1);
        setenv("TOLVAR_PAUSE_MS", "1000", 1);
    }
    ~PauseAt() {
        unsetenv("TOLVAR_PAUSE_AT");
        unsetenv("TOLVAR_PAUSE_MS");
    }
};

TEST(LedgerDueListBarrier, AForgetStartedAtThePausePointWaitsForTheList) {
    LedgerStore s;
    const auto id = s.record("Call", "2025-01-06");
    PauseAt pause;
    // A probe that wins the barrier the very moment the list enters it makes
    // the list leave the id out; that run says nothing and is tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::atomic<bool> returned{false};
        std::vector<ledger::DueListEntry> listed;
        std::thread list([&] {
            auto got = s.call([&](db::Connection& c) { return ledger::due_list(c, "2025-01-06"); });
            if (got) listed = std::move(*got);
            returned = true;
        });
        // Between probes the barrier is left free for a while: a probe that
        // spun without a pause held it so much of the time that, on a slow
        // machine, the list met it at its start in every attempt.
        bool inside = false;
        while (!returned && !inside) {
            inside = !barrier::begin_forget({id}, 0ms).has_value();
            if (!inside) std::this_thread::sleep_for(1ms);
        }
        if (!inside) {
            list.join();
            continue;
        }
        // Inside the pause a forget cannot start; one that waits gets its
        // turn once the list has let go.
        auto forget = barrier::begin_forget({id}, 10s);
        list.join();
        ASSERT_TRUE(forget) << "the forget never got its turn";
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].commitment.commitment_id, id);
        return;
    }
    FAIL() << "the list was never seen holding the commitment";
}

TEST(LedgerDueListBarrier, ACommitmentUnderForgetIsLeftOutAndTheRestKeepTheirOrder) {
    LedgerStore s;
    const auto late = s.record("Late", "2025-01-09"), held = s.record("Held", "2025-01-07");
    const auto early = s.record("Early", "2025-01-06"), done = s.record("Done", "2025-01-05");
    s.exec("UPDATE commitment SET status = 'done' WHERE id = '" + done + "'");
    auto ids = [&] {
        std::vector<std::string> out;
        auto got = s.call([&](db::Connection& c) { return ledger::due_list(c, "2025-01-06"); });
        EXPECT_TRUE(got) << (got ? "" : got.error().message());
        for (const auto& e : got.value_or(std::vector<ledger::DueListEntry>{})) out.push_back(e.commitment.commitment_id);
        return out;
    };
    {
        auto forget = barrier::begin_forget({held}, 1s);
        ASSERT_TRUE(forget);
        EXPECT_EQ(ids(), (std::vector<std::string>{early, late}));
    }
    EXPECT_EQ(ids(), (std::vector<std::string>{early, held, late}));
}

}  // namespace
}  // namespace tolvar::testing
