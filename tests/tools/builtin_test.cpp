// The clock and the task note: the clock's text for offsets and instants
// around the edges; the note written to a real store's commitment.
#include <gtest/gtest.h>

#include "ledger/commitments.h"
#include "ledger/notes.h"
#include "tools/builtin.h"
#include "tools/fixture.h"

namespace tolvar::tools {
namespace {

TEST(ClockTool, LocalTimeForOffsetsAndInstants) {
    struct Case { std::int64_t now_ms; std::int32_t offset; std::string text, summary; };
    constexpr std::int64_t three_am = 3 * 3600 * 1000;
    // The offset is in minutes and is added before the date is split, so 03:00 less 300 minutes is
    // 22:00 on the day before, weekday included. Instant -1 must round down to 23:59 in 1969;
    // dividing toward zero would land in 1970. Seconds are dropped, not rounded: 08:07:59.999 plus
    // an hour reads 09:07.
    std::vector<Case> cases{
        {three_am, -300, "1969-12-31 22:00, Wednesday, UTC-05:00", "1969-12-31 Wednesday"},
        {three_am, 330, "1970-01-01 08:30, Thursday, UTC+05:30", "1970-01-01 Thursday"},
        {three_am, 840, "1970-01-01 17:00, Thursday, UTC+14:00", "1970-01-01 Thursday"},
        {three_am, -840, "1969-12-31 13:00, Wednesday, UTC-14:00", "1969-12-31 Wednesday"},
        {-1, 0, "1969-12-31 23:59, Wednesday, UTC+00:00", "1969-12-31 Wednesday"},
        // 2026-03-05 08:07:59.999Z
        {1772698079999, 60, "2026-03-05 09:07, Thursday, UTC+01:00", "2026-03-05 Thursday"},
        {951782400000, 0, "2000-02-29 00:00, Tuesday, UTC+00:00", "2000-02-29 Tuesday"},
    };
    CurrentTime clock;
    for (const auto& c : cases) {
        auto out = clock.run({.thread_id = "t", .now_ms = c.now_ms, .utc_offset_minutes = c.offset}, json::Value::object());
        ASSERT_TRUE(out) << c.text;
        EXPECT_EQ(out->text, c.text);
        EXPECT_EQ(out->summary, c.summary);
    }
    // The table accepts 840 and -840, fourteen hours either way, so these are the first values
    // outside the range on each side.
    for (std::int32_t bad : {841, -841}) {
        auto out = clock.run({.now_ms = 0, .utc_offset_minutes = bad}, json::Value::object());
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "the device's time zone offset is out of range");
    }
    EXPECT_EQ(clock.describe(json::Value{{"x", 1}}), "Read the date and time");
}

TEST(TaskNoteTool, NotesTheNewestLiveCommitmentByExactText) {
    TaskNoteAdd tool;
    const json::Value args{{"task", "  Call Ann "}, {"text", " Bring the map "}};
    // The tool takes its store from what set_note_db last set, not from the run call. With none
    // set, run answers with an error.
    set_note_db(nullptr);
    EXPECT_EQ(tool.run({}, args).error(), "the store is not ready");

    testing::ToolStore s;
    set_note_db(s.db);
    auto record = [&](std::string what) {
        return s.db->with_conn([&](db::Connection& c) {
            return ledger::record_with_repeat(c, what, "Ann", "2025-01-06", {}, "r-" + what + std::to_string(std::rand()),
                                              std::nullopt);
        }).value();
    };
    const auto older = record("Call Ann");
    const auto newer = record("Call Ann");
    // Backdating one of the two equal texts makes the order certain, since both were recorded
    // moments apart.
    s.exec("UPDATE commitment SET recorded_at = '2000-01-01T00:00:00Z' WHERE id = '" + older + "'");
    const auto deleted = record("Lost");
    // The row remains in the table with a deleted status, so the lookup has to filter on status
    // and not just on text.
    s.exec("UPDATE commitment SET status = 'deleted' WHERE id = '" + deleted + "'");

    auto out = tool.run({}, args);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->text, "Added a note to Call Ann.");
    EXPECT_EQ(out->summary, "Noted on Call Ann");
    auto note = [&](const std::string& id) {
        return s.db->with_conn([&](db::Connection& c) { return ledger::note_text(c, id); }).value();
    };
    // The note must be on the newer commitment and absent from the older, which proves that one
    // row was picked and not every match. The padded task in args still matched, so it is trimmed
    // before the lookup.
    ASSERT_TRUE(note(newer));
    EXPECT_NE(note(newer)->find("Bring the map"), std::string::npos);
    EXPECT_FALSE(note(older));

    struct Refused { json::Value args; std::string error; };
    // In order: matching is case-sensitive, a deleted commitment gets the same answer as a missing
    // one, a note of spaces counts as empty, and a number is not turned into text.
    std::vector<Refused> refused{
        {json::Value{{"task", "call ann"}, {"text", "x"}}, "no commitment with id call ann"},
        {json::Value{{"task", "Lost"}, {"text", "x"}}, "no commitment with id Lost"},
        {json::Value{{"task", "Call Ann"}, {"text", "   "}}, "the task and the note are both needed"},
        {json::Value{{"task", 3}, {"text", "x"}}, "the task and the note are both needed"},
    };
    for (const auto& r : refused) EXPECT_EQ(tool.run({}, r.args).error(), r.error) << json::dump(r.args);
    // describe works without a task and keeps the text as given, hence the two spaces before "hi".
    EXPECT_EQ(tool.describe(json::Value{{"text", " hi"}}), "Add a note to a task:  hi");
    // The setting outlasts this test, so it is cleared before the store goes away.
    set_note_db(nullptr);
}

}  // namespace
}  // namespace tolvar::tools
