// The download indication on an injected clock: the summary's texts, the
// once-a-second throttle and what breaks through it, and the way back to rest.
#include <gtest/gtest.h>

#include "download_keepalive/coordinator.h"

namespace tolvar::download_keepalive {
namespace {

using namespace std::chrono_literals;
using Kind = KeepAliveUpdate::Kind;

// Starting 1000 s in leaves room for the test that steps the clock back by 10 s.
const Clock::time_point t0 = Clock::time_point{} + 1000s;

TEST(KeepAliveSizeText, DecimalUnits) {
    // The unit is picked before rounding, so 999'600 stays in KB and reads "1000 KB". Only GB
    // carries a decimal.
    for (auto [n, text] : std::initializer_list<std::pair<std::uint64_t, const char*>>{
             {0, "0 B"},
             {999, "999 B"},
             {1'000, "1 KB"},
             {999'600, "1000 KB"},
             {1'000'000, "1 MB"},
             {500'000'000, "500 MB"},
             {1'000'000'000, "1.0 GB"},
             {1'500'000'000, "1.5 GB"},
             {12'500'000'000, "12.5 GB"}})
        EXPECT_EQ(size_text(n), text) << n;
}

TEST(KeepAliveSummary, OneKnownDownload) {
    Coordinator c;
    // 500 MB of 2000 MB gives 25 %, and the blanks around the name are trimmed.
    auto u = c.progress(t0, "m1", " Granite 3B ", 500'000'000, 2'000'000'000, false);
    ASSERT_EQ(u.kind, Kind::show);
    EXPECT_FALSE(u.summary->indeterminate);
    EXPECT_EQ(u.summary->percent, 25u);
    EXPECT_EQ(u.summary->detail, "25% · 500 MB / 2.0 GB");
    EXPECT_EQ(u.summary->phase, "downloading");
    EXPECT_EQ(u.summary->title, "Granite 3B");
}

TEST(KeepAliveSummary, AMissingSizeMakesTheBarIndeterminate) {
    Coordinator c;
    c.progress(t0, "a", "Model A", 3'000'000, 10'000'000, false);
    // A total of 0 stands for an unknown size. One such download is enough to drop the percentage
    // for all of them, and the detail then shows just the bytes received: 3 MB + 1 MB. The 2 s gap
    // keeps the throttle out of the result.
    auto u = c.progress(t0 + 2s, "b", "Model B", 1'000'000, 0, false);
    ASSERT_EQ(u.kind, Kind::update);
    EXPECT_TRUE(u.summary->indeterminate);
    EXPECT_FALSE(u.summary->checking);
    EXPECT_EQ(u.summary->percent, 0u);
    EXPECT_EQ(u.summary->title, "Model A (+1 more)");
    EXPECT_EQ(u.summary->detail, "4 MB");

    // Nothing received yet and no size: no texts at all.
    Coordinator fresh;
    // With a blank name the title stays empty for this id, whereas the id "a" below is shown as a
    // title.
    auto started = fresh.start(t0, "__default__", "  ");
    ASSERT_EQ(started.kind, Kind::show);
    EXPECT_EQ(started.summary->title, "");
    EXPECT_EQ(started.summary->detail, "");
}

TEST(KeepAliveSummary, AllVerifyingIsChecking) {
    Coordinator c;
    c.progress(t0, "a", "A", 1'000, 1'000, false);
    // Progress replaces the earlier figures of the same id instead of adding to them, so the sum
    // below is 2 GB + 0.5 GB.
    c.progress(t0 + 2s, "a", "", 2'000'000'000, 2'000'000'000, true);
    auto u = c.progress(t0 + 4s, "b", "B", 500'000'000, 500'000'000, true);
    ASSERT_EQ(u.kind, Kind::update);
    EXPECT_TRUE(u.summary->indeterminate);
    EXPECT_TRUE(u.summary->checking);
    // The percentage is still worked out, 2.5 of 2.5 GB, although the bar is indeterminate.
    EXPECT_EQ(u.summary->percent, 100u);
    EXPECT_EQ(u.summary->phase, "verifying");
    EXPECT_EQ(u.summary->detail, "Checking · 2.5 GB");
    // An empty name falls back to the id, which replaces the label.
    EXPECT_EQ(u.summary->title, "a (+1 more)");

    Coordinator unsized;
    // With no bytes to report, a fixed text takes the place of the size.
    auto only = unsized.progress(t0, "c", "C", 0, 0, true);
    EXPECT_EQ(only.summary->detail, "Checking file integrity");
}

TEST(KeepAliveThrottle, OncePerSecondUnlessSomethingMatters) {
    Coordinator c;
    // A round total, so that each step below is an exact percentage.
    const std::uint64_t total = 1'000'000'000;
    ASSERT_EQ(c.progress(t0, "m", "M", total / 10, total, false).kind, Kind::show);
    // Exactly one point above the 10 % shown is not enough within the second.
    EXPECT_EQ(c.progress(t0 + 300ms, "m", "M", total * 11 / 100, total, false).kind, Kind::nothing) << "11 %";
    auto twelve = c.progress(t0 + 400ms, "m", "M", total * 12 / 100, total, false);
    ASSERT_EQ(twelve.kind, Kind::update) << "12 % is more than a point from 10 %";
    EXPECT_EQ(twelve.summary->percent, 12u);
    // Time and percentage are measured from the last update shown, 12 % at 400 ms: only 500 ms and
    // one point have passed.
    EXPECT_EQ(c.progress(t0 + 900ms, "m", "M", total * 13 / 100, total, false).kind, Kind::nothing);
    // 1400 ms less 400 ms is exactly 1000 ms, which already counts as a full second.
    EXPECT_EQ(c.progress(t0 + 1400ms, "m", "M", total * 13 / 100, total, false).kind, Kind::update)
        << "a whole second after 12 %";
    EXPECT_EQ(c.progress(t0 + 1500ms, "m", "M", total / 2, total, false).kind, Kind::update)
        << "a jump of many points";
    EXPECT_EQ(c.progress(t0 + 1600ms, "m", "M", total, total, false).kind, Kind::update) << "reaching 100 %";
    EXPECT_EQ(c.progress(t0 + 1700ms, "m", "M", total, total, false).kind, Kind::nothing) << "already full";
    // A new title breaks through; so does a clock that went back, never.
    EXPECT_EQ(c.progress(t0 + 1800ms, "m", "M renamed", total, total, false).kind, Kind::update);
    // Negative elapsed time must not pass for a second gone by.
    EXPECT_EQ(c.progress(t0 - 10s, "m", "M renamed", total, total, false).kind, Kind::nothing);
    // The kind changing (receiving → verifying) always shows.
    EXPECT_EQ(c.progress(t0 + 1900ms, "m", "", total, total, true).kind, Kind::update);
}

TEST(KeepAliveThrottle, StartChangesOnlyWithTheTitle) {
    Coordinator c;
    EXPECT_EQ(c.start(t0, "a", "A").kind, Kind::show);
    EXPECT_EQ(c.start(t0, "a", "A").kind, Kind::nothing);
    // No time has passed since the first start; the changed title alone carries the update.
    auto two = c.start(t0, "b", "B");
    ASSERT_EQ(two.kind, Kind::update);
    EXPECT_EQ(two.summary->title, "A (+1 more)");
    // A restart keeps the bytes and clears verifying.
    c.progress(t0 + 2s, "a", "A", 50, 100, true);
    // Resetting the bytes here would make the bar jump back to zero when a download is resumed.
    c.start(t0 + 3s, "a", "A");
    EXPECT_EQ(c.entries().front().done, 50u);
    EXPECT_FALSE(c.entries().front().verifying);
}

TEST(KeepAliveFinish, TheLastOneClearsAndStrangersChangeNothing) {
    Coordinator c;
    c.progress(t0, "a", "A", 10, 100, false);
    c.progress(t0, "b", "B", 10, 100, false);
    // An unknown id leaves the entries and the display alone.
    EXPECT_EQ(c.finish(t0, "nobody").kind, Kind::nothing);
    auto one_left = c.finish(t0, "a");
    ASSERT_EQ(one_left.kind, Kind::update) << "never throttled";
    EXPECT_EQ(one_left.summary->title, "B");
    // Only the last finish gives clear; repeating it gives nothing, since no entry is left to
    // remove.
    EXPECT_EQ(c.finish(t0, "b").kind, Kind::clear);
    EXPECT_FALSE(c.shown());
    EXPECT_EQ(c.finish(t0, "b").kind, Kind::nothing);
    // After rest the next download shows afresh.
    EXPECT_EQ(c.progress(t0, "c", "C", 1, 2, false).kind, Kind::show);
}

TEST(KeepAliveFinish, StopEndsEverything) {
    Coordinator c;
    // With nothing on display there is nothing to clear.
    EXPECT_EQ(c.stop().kind, Kind::nothing);
    c.start(t0, "a", "A");
    c.start(t0, "b", "B");
    // A single clear covers both downloads, and afterwards neither entries nor a summary remain.
    EXPECT_EQ(c.stop().kind, Kind::clear);
    EXPECT_TRUE(c.entries().empty());
    EXPECT_FALSE(c.summary());
}

}  // namespace
}  // namespace tolvar::download_keepalive
