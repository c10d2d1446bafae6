// The action log on a real store: the states a row may move through, what
// is stored of a call, paging newest first, clearing and the rows a quit
// left open.
#include <gtest/gtest.h>

#include "utf8.h"

#include "tools/action_log.h"
#include "tools/builtin.h"
#include "tools/fixture.h"

namespace tolvar::tools::action_log {
namespace {

// Each helper runs one log call through with_conn at fixed times, decisions at 50 and results at
// 60, so a stored time can be traced to the call that set it. record and page unwrap their value
// at once, while decision and result hand back the Result so that a test can read the refusal.
// Both threads are created up front because the rows hang on them: deleting t1 later takes its
// rows with it.
struct Log : testing::ToolStore {
    Log() { thread("t1"); thread("t2"); }
    PreparedCall call(std::string thread = "t1", json::Value args = json::Value::object()) {
        CurrentTime clock;
        // The summary is ragged on purpose. It must come back as "Read the date", which shows that
        // the log trims the ends and folds inner line breaks and runs of spaces.
        return PreparedCall{clock.spec(), std::move(thread), "c1", "  Read\nthe   date ", std::move(args), Effect::info};
    }
    std::string record(std::optional<ApprovedBy> by, std::int64_t ms, std::string thread = "t1") {
        return db->with_conn([&](db::Connection& c) { return record_call(c, call(thread), "m1", by, ms); }).value();
    }
    Result<> decision(const std::string& id, std::optional<ApprovedBy> by) {
        return db->with_conn([&](db::Connection& c) { return record_decision(c, id, by, 50); });
    }
    Result<> result(const std::string& id, const RunResult& r) {
        return db->with_conn([&](db::Connection& c) { return record_result(c, id, r, 60); });
    }
    std::vector<ToolAction> page(Page p) {
        return db->with_conn([&](db::Connection& c) { return list(c, p); }).value();
    }
};

std::string refusal(const Result<>& r) { return r ? "ok" : r.error().message(); }

TEST(ToolActionLog, RowsMoveOnlyThroughTheirStates) {
    Log s;
    auto info = s.record(ApprovedBy::not_needed, 10);
    auto rows = s.page({});
    ASSERT_EQ(rows.size(), 1u);
    // Comparing the whole dump pins the key order, the arguments held as a string, and empty
    // fields shown as null rather than left out. An approver given at recording decides the row at
    // once, so decidedMs equals createdMs.
    EXPECT_EQ(json::dump(to_json(rows[0])),
              R"({"id":")" + info + R"(","threadId":"t1","messageId":"m1","callId":"c1","tool":"current_time",)"
              R"("title":"Current date and time","source":"builtin","effect":"info","summary":"Read the date",)"
              R"("arguments":"{}","status":"approved","approvedBy":"not_needed","resultSummary":null,)"
              R"("createdMs":10,"decidedMs":10,"finishedMs":null})");
    // This row was approved when it was recorded, so there is no question left to answer.
    EXPECT_EQ(refusal(s.decision(info, ApprovedBy::person)), "that action is not waiting for an answer");
    EXPECT_EQ(refusal(s.result(info, ToolOutput{"x", "  done\nwell "})), "ok");
    // A finished row takes no second result. The query below still finds "done well", so the
    // refused call changed nothing.
    EXPECT_EQ(refusal(s.result(info, ToolOutput{"x", "again"})), "that action was not approved to run");
    EXPECT_EQ(s.text("SELECT status || ' ' || result_summary || ' ' || finished_ms FROM tool_action WHERE id = '" + info + "'"),
              "succeeded done well 60");

    // No approver at recording means the question is still open. The coalesce calls are needed
    // because joining text with NULL in SQL gives NULL for the whole string.
    auto asked = s.record(std::nullopt, 20);
    EXPECT_EQ(s.text("SELECT status || ' ' || coalesce(approved_by, 'NULL') || ' ' || coalesce(decided_ms, 'NULL') FROM "
                     "tool_action WHERE id = '" + asked + "'"),
              "awaiting_approval NULL NULL");
    // A result is refused while the row waits, and the refusal leaves it waiting, since the
    // decision that follows is accepted.
    EXPECT_EQ(refusal(s.result(asked, ToolOutput{})), "that action was not approved to run");
    // In a decision nullopt means a denial, whereas in record it means not yet asked. Denied is
    // final: neither a later approval nor a result is taken.
    EXPECT_EQ(refusal(s.decision(asked, std::nullopt)), "ok");
    EXPECT_EQ(refusal(s.decision(asked, ApprovedBy::person)), "that action is not waiting for an answer");
    EXPECT_EQ(refusal(s.result(asked, std::unexpected(std::string("late")))), "that action was not approved to run");
    EXPECT_EQ(s.text("SELECT status || ' ' || decided_ms FROM tool_action WHERE id = '" + asked + "'"), "denied 50");

    auto failed = s.record(std::nullopt, 30);
    ASSERT_EQ(refusal(s.decision(failed, ApprovedBy::person)), "ok");
    // An error result ends the row as failed, and its message is kept as the result summary.
    ASSERT_EQ(refusal(s.result(failed, std::unexpected(std::string("the file cannot be read")))), "ok");
    EXPECT_EQ(s.text("SELECT status || ' ' || approved_by || ' ' || result_summary FROM tool_action WHERE id = '" + failed + "'"),
              "failed person the file cannot be read");
    // An id with no row gets the same typed refusal code as a row that is no longer waiting, so
    // callers need not tell the two apart by text.
    const auto unknown = s.decision("no-such-id", ApprovedBy::person);
    ASSERT_FALSE(unknown);
    const auto* refused = unknown.error().as<errors::ToolRefused>();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, ToolRefusalCode::not_waiting);
}

TEST(ToolActionLog, ArgumentsCutToFourThousandCharactersWhole) {
    Log s;
    // {"a":"ééé…"}: six characters before 3994 two-byte letters, two after.
    std::string letters;
    for (int i = 0; i < 3994; ++i) letters += "\u00e9";
    auto id = s.db->with_conn([&](db::Connection& c) {
        // record_call is used directly because the fixture's record passes "m1", and this row must
        // have no message id.
        return record_call(c, s.call("t1", json::Value{{"a", letters}}), std::nullopt, std::nullopt, 1);
    }).value();
    auto stored = s.text("SELECT arguments FROM tool_action WHERE id = '" + id + "'");
    // The limit counts characters, not bytes: 6 + 3994 = 4000, stored in 6 + 7988 = 7994 bytes.
    // The closing quote and brace are dropped, so cut arguments no longer parse as JSON.
    EXPECT_EQ(utf8::char_count(stored), 4000u);
    EXPECT_TRUE(utf8::is_valid(stored));
    EXPECT_TRUE(stored.ends_with("\u00e9"));
    EXPECT_EQ(s.text("SELECT coalesce(message_id, 'NULL') FROM tool_action"), "NULL");
}

TEST(ToolActionLog, PagesNewestFirstAndEachRowOnce) {
    Log s;
    // 250 rows over 3 milliseconds: pages of 50 cut through shared milliseconds.
    s.db->with_conn([&](db::Connection& c) -> Result<> {
        // The remainder spreads the rows as 84 at 1000 and 83 each at 1001 and 1002, and odd and
        // even i give each thread 125.
        for (int i = 0; i < 250; ++i) TRY(record_call(c, s.call(i % 2 ? "t1" : "t2"), std::nullopt, ApprovedBy::not_needed, 1000 + i % 3));
        return {};
    }).value();
    std::set<std::string> seen;
    Page p{.limit = 50};
    // Five full pages and one empty page are enough. The cap of ten ends the loop if the cursor
    // ever stops moving.
    for (int pages = 0; pages < 10; ++pages) {
        auto rows = s.page(p);
        if (rows.empty()) break;
        EXPECT_LE(rows.size(), 50u);
        for (const auto& r : rows) EXPECT_TRUE(seen.insert(r.id).second) << "shown twice: " << r.id;
        // The cursor needs both time and id. The first page ends 50 rows into the 83 at 1002; with
        // the time alone, the other 33 would be skipped.
        p.before_ms = rows.back().created_ms;
        p.before_id = rows.back().id;
    }
    EXPECT_EQ(seen.size(), 250u);

    auto first = s.page({});
    ASSERT_EQ(first.size(), 200u);
    EXPECT_EQ(first.front().created_ms, 1002);
    // The newest 200 rows are 83 + 83 + 34, so the last one falls in millisecond 1000.
    EXPECT_EQ(first.back().created_ms, 1000);
    // A limit of 0 gives the default of 200, and a larger one is held to 200 although 250 rows
    // exist.
    EXPECT_EQ(s.page({.limit = 0}).size(), 200u);
    EXPECT_EQ(s.page({.limit = 500}).size(), 200u);
    EXPECT_EQ(s.page({.limit = 5}).size(), 5u);
    // Without a cursor id the bound is strict.
    for (const auto& r : s.page({.before_ms = 1001})) EXPECT_EQ(r.created_ms, 1000);
    for (const auto& r : s.page({.thread_id = "t1"})) EXPECT_EQ(r.thread_id, "t1");
    // The loop above would also pass on an empty page, so the count is checked too.
    EXPECT_EQ(s.page({.thread_id = "t1"}).size(), 125u);
}

TEST(ToolActionLog, ClearKeepsOpenRowsAndStartUpEndsThem) {
    Log s;
    auto waiting = s.record(std::nullopt, 1);
    auto running = s.record(ApprovedBy::person, 2);
    auto done = s.record(ApprovedBy::not_needed, 3);
    ASSERT_TRUE(s.result(done, ToolOutput{"x", "y"}));
    auto other = s.record(ApprovedBy::not_needed, 4, "t2");
    ASSERT_TRUE(s.result(other, ToolOutput{"x", "y"}));
    // Of the three t1 rows only the finished one goes. The waiting and the approved row stay open,
    // and t2 is not touched.
    EXPECT_EQ(s.db->with_conn([&](db::Connection& c) { return clear(c, "t1"); }).value(), 1);
    EXPECT_EQ(s.text("SELECT count(*) FROM tool_action"), "3");

    // Both open rows are ended, but differently: the unanswered one becomes denied, the approved
    // one failed. The finished t2 row is not counted.
    EXPECT_EQ(s.db->with_conn([&](db::Connection& c) { return end_interrupted(c, 99); }).value(), 2);
    EXPECT_EQ(s.text("SELECT status || ' ' || decided_ms FROM tool_action WHERE id = '" + waiting + "'"), "denied 99");
    EXPECT_EQ(s.text("SELECT status || ' ' || result_summary || ' ' || finished_ms FROM tool_action WHERE id = '" + running + "'"),
              "failed Tolvar closed before the call ended 99");
    s.exec("DELETE FROM thread WHERE id = 't1'");
    EXPECT_EQ(s.text("SELECT count(*) FROM tool_action"), "1");
    s.exec("UPDATE tool_action SET effect = 'info'");  // a row the CHECK admits reads back
    EXPECT_EQ(s.page({}).size(), 1u);
}

}  // namespace
}  // namespace tolvar::tools::action_log
