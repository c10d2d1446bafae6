// When the background sync runs for each sync frequency.
#include <gtest/gtest.h>

#include "sync/schedule.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using settings::SyncFrequency;
namespace sch = tolvar::sync::schedule;

// Time and change position are both passed in as arguments, so a day's wait is tested without
// sleeping.
TEST(SyncSchedule, EachFrequencyRunsWhenItsRuleSays) {
    const auto t0 = sch::Clock::now();
    // The earlier run that most rows share: it ended at position 40, so under automatic 41 is due,
    // while 40 and 39 are not, however much time has passed.
    const sch::LastRun ran{t0, 40};
    struct Case {
        const char* name;
        SyncFrequency frequency;
        sch::LastRun last;
        // Added to t0 to give the moment asked about; 15min is due even at an unchanged 40, while
        // 14min + 59s is not, even at 99.
        sch::Clock::duration later;
        std::int64_t seq;
        bool due;
    } cases[] = {
        {"automatic, nothing changed", SyncFrequency::automatic, ran, 1h, 40, false},
        {"automatic, a change since", SyncFrequency::automatic, ran, 1s, 41, true},
        {"automatic, never ran", SyncFrequency::automatic, {}, 0s, 0, true},
        {"automatic, the end moved back", SyncFrequency::automatic, ran, 1h, 39, false},
        {"15 min, not yet", SyncFrequency::every_15m, ran, 14min + 59s, 99, false},
        {"15 min, its time", SyncFrequency::every_15m, ran, 15min, 40, true},
        {"15 min, never ran", SyncFrequency::every_15m, {}, 0s, 0, true},
        {"manual, changes and time", SyncFrequency::manual, ran, 24h, 99, false},
        {"manual, never ran", SyncFrequency::manual, {}, 0s, 0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(sch::due(c.frequency, c.last, t0 + c.later, c.seq), c.due) << c.name;
    // Starting up is asked by frequency alone, with no last run or position; only manual stays
    // idle.
    EXPECT_TRUE(sch::at_start(SyncFrequency::automatic));
    EXPECT_TRUE(sch::at_start(SyncFrequency::every_15m));
    EXPECT_FALSE(sch::at_start(SyncFrequency::manual));
}

}  // namespace
}  // namespace tolvar::testing
