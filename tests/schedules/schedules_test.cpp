// The schedule store on a real migrated store file: the enabled_at rules,
// the one built-in seed, claims (also from two processes at once), the run
// log's single finish and its prune, and the strict readers.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <future>

#include "schedules/store.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

namespace sc = tolvar::schedules;

json::Value field(std::string_view name) { return {{"kind", "invalid_schedule_field"}, {"field", name}}; }

template <class T>
json::Value error_of(const Result<T>& result) {
    EXPECT_FALSE(result);
    return result ? json::Value() : result.error().to_json();
}

class ScheduleStore : public ::testing::Test {
protected:
    ScheduleStore() : conn(open_migrated_store(dir / "store.db")) {}

    sc::Schedule make(std::string_view name, std::string_view expression = "30 8 * * 1,3", bool enabled = true) {
        auto made = sc::upsert_schedule(conn, std::nullopt, name, expression, "what_is_due", enabled);
        EXPECT_TRUE(made) << (made ? "" : made.error().message());
        return made ? *made : sc::Schedule{};
    }
    std::string text(const std::string& sql) {
        auto value = conn.query_value<std::optional<std::string>>(sql);
        EXPECT_TRUE(value);
        return value && *value && **value ? ***value : "NULL";
    }
    std::int64_t count(const std::string& sql) { return *conn.query_value<std::int64_t>(sql).value(); }
    // Moves the stored enabled_at far back, so a later save visibly moves it or not.
    void age(const std::string& id) {
        ASSERT_TRUE(conn.execute("UPDATE schedule SET enabled_at = '2000-01-01T00:00:00.000Z' WHERE id = ?1", id));
    }

    TempDir dir;
    db::Connection conn;
};

TEST_F(ScheduleStore, UpsertTrimsAndMovesEnabledAtOnlyWhenItStartsRunningAnew) {
    auto walk = make("  Walk  ", " 0 7 * * * ");
    EXPECT_EQ(walk.name, "Walk");
    EXPECT_EQ(walk.expression, "0 7 * * *");
    EXPECT_FALSE(walk.built_in);
    EXPECT_EQ(walk.enabled_at, walk.created_at);
    EXPECT_EQ(sc::list_schedules(conn).value(), std::vector<sc::Schedule>{walk});
    auto empty_id = sc::upsert_schedule(conn, std::string_view(""), "Other", "0 9 * * *", "morning_brief", false);
    ASSERT_TRUE(empty_id);
    EXPECT_NE(empty_id->id, walk.id);

    const auto old = std::string("2000-01-01T00:00:00.000Z");
    struct Case {
        const char* what;
        bool was_enabled;
        const char* expression;
        bool enabled;
        bool moves;
    };
    for (auto c : {Case{"saved on again, same time", true, "0 7 * * *", true, false},
                   Case{"saved on with another time", true, "0 8 * * *", true, true},
                   Case{"switched on by a save", false, "0 7 * * *", true, true},
                   Case{"saved off", true, "0 9 * * *", false, false}}) {
        ASSERT_TRUE(sc::upsert_schedule(conn, walk.id, "Walk", "0 7 * * *", "what_is_due", c.was_enabled));
        age(walk.id);
        auto saved = sc::upsert_schedule(conn, walk.id, "Walk again", c.expression, "what_is_due", c.enabled);
        ASSERT_TRUE(saved) << c.what;
        EXPECT_EQ(saved->enabled_at != old, c.moves) << c.what;
        EXPECT_EQ(saved->created_at, walk.created_at) << c.what;
        EXPECT_EQ(text("SELECT enabled_at FROM schedule WHERE id = '" + walk.id + "'"), saved->enabled_at) << c.what;
    }

    // set_enabled moves it only from off to on.
    ASSERT_TRUE(sc::set_enabled(conn, walk.id, true));
    age(walk.id);
    ASSERT_TRUE(sc::set_enabled(conn, walk.id, true));
    EXPECT_EQ(text("SELECT enabled_at FROM schedule WHERE id = '" + walk.id + "'"), old);
    ASSERT_TRUE(sc::set_enabled(conn, walk.id, false));
    ASSERT_TRUE(sc::set_enabled(conn, walk.id, true));
    EXPECT_NE(text("SELECT enabled_at FROM schedule WHERE id = '" + walk.id + "'"), old);
}

TEST_F(ScheduleStore, BadInputIsRefusedNamingTheFieldAndWritesNothing) {
    auto walk = make("Walk");
    const auto none = std::optional<std::string_view>();
    EXPECT_EQ(error_of(sc::upsert_schedule(conn, none, "   ", " ", "nonsense", true)), (json::Value{{"kind", "empty_content"}}));
    EXPECT_EQ(error_of(sc::upsert_schedule(conn, none, "\u00a0\t", "0 7 * * *", "what_is_due", true)),
              (json::Value{{"kind", "empty_content"}}));
    EXPECT_EQ(error_of(sc::upsert_schedule(conn, none, "Run", "\u2003", "nonsense", true)), field("expression"));
    EXPECT_EQ(error_of(sc::upsert_schedule(conn, none, "Run", "0 7 * * *", "what is due", true)), field("action"));
    EXPECT_EQ(error_of(sc::upsert_schedule(conn, std::string_view("nope"), "Run", "0 7 * * *", "what_is_due", true)),
              field("id"));
    EXPECT_TRUE(conn.autocommit());
    EXPECT_EQ(error_of(sc::set_enabled(conn, "nope", true)), field("id"));
    EXPECT_EQ(error_of(sc::delete_schedule(conn, "nope")), field("id"));
    EXPECT_EQ(count("SELECT count(*) FROM schedule"), 1);
    EXPECT_EQ(text("SELECT name FROM schedule"), "Walk");
    // A claim or run for a schedule that is not there breaks the foreign key.
    EXPECT_EQ(error_of(sc::claim_occurrence(conn, "nope", "2025-03-10T07:00:00"))["kind"], "storage_failure");
    EXPECT_EQ(error_of(sc::start_run(conn, "nope", "2025-03-10T07:00:00", false))["kind"], "storage_failure");
    EXPECT_TRUE(conn.autocommit());
    EXPECT_EQ(count("SELECT count(*) FROM schedule_claim") + count("SELECT count(*) FROM schedule_run"), 0);
}

TEST_F(ScheduleStore, TheMorningBriefIsSeededOnceAndCannotBeDeleted) {
    EXPECT_EQ(sc::ensure_morning_brief(conn), true);
    EXPECT_EQ(sc::ensure_morning_brief(conn), false);
    auto listed = sc::list_schedules(conn).value();
    ASSERT_EQ(listed.size(), 1u);
    const auto brief = listed[0];
    EXPECT_EQ(sc::to_json(brief), (json::Value{{"id", brief.id}, {"name", "Morning brief"}, {"expression", "0 7 * * *"},
                                               {"action", "morning_brief"}, {"enabled", false}, {"builtIn", true},
                                               {"enabledAt", brief.created_at}, {"createdAt", brief.created_at}}));
    // The built-in can be changed like any other, and is still never seeded again.
    auto renamed = sc::upsert_schedule(conn, brief.id, "Breakfast", "15 6 * * 1", "what_is_due", true);
    ASSERT_TRUE(renamed);
    EXPECT_TRUE(renamed->built_in);
    EXPECT_EQ(sc::ensure_morning_brief(conn), false);
    EXPECT_EQ(error_of(sc::delete_schedule(conn, brief.id)), field("id"));
    EXPECT_EQ(count("SELECT count(*) FROM schedule"), 1);

    // A person's schedule goes with its claims and runs.
    auto walk = make("Walk");
    ASSERT_TRUE(sc::claim_occurrence(conn, walk.id, "2025-03-10T07:00:00"));
    ASSERT_TRUE(sc::start_run(conn, walk.id, "2025-03-10T07:00:00", false));
    ASSERT_TRUE(sc::delete_schedule(conn, walk.id));
    EXPECT_EQ(count("SELECT count(*) FROM schedule_claim") + count("SELECT count(*) FROM schedule_run"), 0);
}

TEST_F(ScheduleStore, AnOccurrenceIsClaimedOnce) {
    auto walk = make("Walk"), swim = make("Swim");
    const std::string at = "2025-03-10T07:00:00";
    EXPECT_EQ(sc::is_claimed(conn, walk.id, at), false);
    EXPECT_EQ(sc::claim_occurrence(conn, walk.id, at), true);
    EXPECT_EQ(sc::claim_occurrence(conn, walk.id, at), false);
    EXPECT_EQ(sc::is_claimed(conn, walk.id, at), true);
    EXPECT_EQ(sc::is_claimed(conn, swim.id, at), false);
    EXPECT_EQ(sc::claim_occurrence(conn, swim.id, at), true);
    EXPECT_EQ(sc::claim_occurrence(conn, walk.id, "2025-03-11T07:00:00"), true);
}

TEST_F(ScheduleStore, ARunFinishesOnceAndAnInterruptedOneIsStopped) {
    auto walk = make("Walk");
    auto first = sc::start_run(conn, walk.id, "2025-03-10T07:00:00", true).value();
    auto second = sc::start_run(conn, walk.id, "2025-03-11T07:00:00", false).value();
    auto runs = sc::list_runs(conn).value();
    ASSERT_EQ(runs.size(), 2u);
    // Both may start in the same millisecond; the id breaks the tie.
    const auto& run = runs[0].id == first ? runs[0] : runs[1];
    EXPECT_EQ(sc::to_json(run), (json::Value{{"id", first}, {"scheduleId", walk.id},
                                                 {"occurrenceAt", "2025-03-10T07:00:00"}, {"startedAt", run.started_at},
                                                 {"finishedAt", nullptr}, {"outcome", "running"},
                                                 {"lines", json::Value::array()}, {"caughtUp", true}}));

    EXPECT_EQ(error_of(sc::finish_run(conn, first, sc::RunOutcome::running, {})), field("outcome"));
    ASSERT_TRUE(sc::finish_run(conn, first, sc::RunOutcome::done, {"a", "b"}));
    EXPECT_EQ(text("SELECT lines FROM schedule_run WHERE id = '" + first + "'"), R"(["a","b"])");
    EXPECT_NE(text("SELECT finished_at FROM schedule_run WHERE id = '" + first + "'"), "NULL");
    EXPECT_EQ(error_of(sc::finish_run(conn, first, sc::RunOutcome::not_run, {})), field("run_id"));
    EXPECT_EQ(error_of(sc::finish_run(conn, "nope", sc::RunOutcome::done, {})), field("run_id"));
    EXPECT_EQ(text("SELECT outcome FROM schedule_run WHERE id = '" + first + "'"), "done");

    auto third = sc::start_run(conn, walk.id, "2025-03-12T07:00:00", false).value();
    for (const auto* at : {"2025-03-10T07:00:00", "2025-03-11T07:00:00", "2025-03-12T07:00:00"})
        ASSERT_TRUE(sc::claim_occurrence(conn, walk.id, at).value());
    EXPECT_EQ(sc::mark_interrupted(conn), 2);
    EXPECT_EQ(sc::mark_interrupted(conn), 0);
    // What the stopped runs' line promises: their occurrences run again; the finished one does not.
    EXPECT_TRUE(sc::is_claimed(conn, walk.id, "2025-03-10T07:00:00").value());
    EXPECT_FALSE(sc::is_claimed(conn, walk.id, "2025-03-11T07:00:00").value());
    EXPECT_TRUE(sc::claim_occurrence(conn, walk.id, "2025-03-12T07:00:00").value());
    for (const auto& id : {second, third}) {
        EXPECT_EQ(text("SELECT outcome FROM schedule_run WHERE id = '" + id + "'"), "stopped");
        EXPECT_EQ(text("SELECT lines FROM schedule_run WHERE id = '" + id + "'"),
                  R"(["Stopped when Tolvar closed. It will run again next time."])");
        EXPECT_NE(text("SELECT finished_at FROM schedule_run WHERE id = '" + id + "'"), "NULL");
    }
    EXPECT_EQ(error_of(sc::finish_run(conn, second, sc::RunOutcome::done, {})), field("run_id"));
    auto fourth = sc::start_run(conn, walk.id, "2025-03-13T07:00:00", false).value();
    ASSERT_TRUE(sc::finish_run(conn, fourth, sc::RunOutcome::nothing_due, {}));
    EXPECT_EQ(text("SELECT lines FROM schedule_run WHERE id = '" + fourth + "'"), "[]");
}

TEST_F(ScheduleStore, TheLogKeepsTheNewest200FinishedRunsAndEveryRunningOne) {
    auto walk = make("Walk");
    auto open = sc::start_run(conn, walk.id, "2024-01-01T07:00:00", false).value();
    std::vector<std::string> ids;
    for (int i = 0; i < 201; ++i) ids.push_back(sc::start_run(conn, walk.id, fmt::format("occ-{:03}", i), false).value());
    // Distinct start times, oldest first, the open run older than all of them.
    ASSERT_TRUE(conn.execute("UPDATE schedule_run SET started_at = strftime('%Y-%m-%dT%H:%M:%fZ', '2025-01-01', "
                             "'+' || rowid || ' minutes')"));
    ASSERT_TRUE(conn.execute("UPDATE schedule_run SET started_at = '2020-01-01T00:00:00.000Z' WHERE id = ?1", open));
    for (const auto& id : ids) ASSERT_TRUE(sc::finish_run(conn, id, sc::RunOutcome::done, {"x"}));
    EXPECT_EQ(count("SELECT count(*) FROM schedule_run WHERE outcome != 'running'"), 200);
    EXPECT_EQ(count("SELECT count(*) FROM schedule_run WHERE id = '" + ids[0] + "'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM schedule_run WHERE id = '" + ids[1] + "'"), 1);
    auto runs = sc::list_runs(conn).value();
    ASSERT_EQ(runs.size(), 201u);
    EXPECT_EQ(runs.front().id, ids.back());
    EXPECT_EQ(runs.back().id, open);
    EXPECT_EQ(runs.back().outcome, sc::RunOutcome::running);
}

TEST_F(ScheduleStore, StoredRowsOutsideTheirFormFailTheWholeList) {
    auto walk = make("Walk");
    auto run = sc::start_run(conn, walk.id, "2025-03-10T07:00:00", false).value();
    ASSERT_TRUE(conn.exec("PRAGMA ignore_check_constraints = ON"));
    struct Case {
        std::string sql;
        bool runs;
        json::Value error;
    };
    const json::Value lines_error{{"kind", "storage_failure"}};
    for (const auto& c : {Case{"UPDATE schedule SET action = 'later'", false, field("action")},
                          Case{"UPDATE schedule_run SET outcome = 'paused'", true, field("outcome")}}) {
        ASSERT_TRUE(conn.exec(c.sql));
        EXPECT_EQ(c.runs ? error_of(sc::list_runs(conn)) : error_of(sc::list_schedules(conn)), c.error) << c.sql;
    }
    ASSERT_TRUE(conn.exec("UPDATE schedule_run SET outcome = 'done'"));
    for (std::string bad : {"[1]", "not json", "{\"a\":\"b\"}"}) {
        ASSERT_TRUE(conn.execute("UPDATE schedule_run SET lines = ?1 WHERE id = ?2", bad, run));
        auto error = error_of(sc::list_runs(conn));
        EXPECT_EQ(error["kind"], "storage_failure") << bad;
        EXPECT_TRUE(error.value("detail", "").starts_with("stored run lines are not valid JSON: ")) << error;
    }
}

TEST(ScheduleRecord, TheReaderWantsEveryKeyOnceAndAKnownAction) {
    const sc::Schedule walk{"s1", "Walk", "0 7 * * *", sc::ScheduleAction::morning_brief, true, false, "t1", "t0"};
    auto full = sc::to_json(walk);
    full["extra"] = 1;
    EXPECT_EQ(sc::read_schedule(full).value(), walk);
    for (const char* key : {"id", "name", "expression", "action", "enabled", "builtIn", "enabledAt", "createdAt"}) {
        auto missing = sc::to_json(walk);
        missing.erase(key);
        EXPECT_FALSE(sc::read_schedule(missing)) << key;
    }
    auto other = sc::to_json(walk);
    other["action"] = "later";
    EXPECT_FALSE(sc::read_schedule(other));
    other["action"] = "what_is_due";
    other["enabled"] = "yes";
    EXPECT_FALSE(sc::read_schedule(other));
    auto twice = json::parse(R"({"id":"s1","id":"s2","name":"Walk","expression":"0 7 * * *","action":"what_is_due",)"
                             R"("enabled":true,"builtIn":false,"enabledAt":"t","createdAt":"t"})");
    EXPECT_FALSE(twice);
}

// Two processes claim one occurrence at the same moment: exactly one wins.
TEST(ScheduleTool, TwoProcessesClaimingOneOccurrenceGetOneTrue) {
    TempDir dir;
    const std::string d = shell_quote(dir.path().string());
    auto seeded = run_tool("schedule seed " + d);
    ASSERT_EQ(seeded.json, true) << seeded.text;
    EXPECT_EQ(run_tool("schedule seed " + d).json, false);
    auto listed = run_tool("schedule list " + d);
    ASSERT_EQ(listed.json.size(), 1u) << listed.text;
    EXPECT_EQ(listed.json[0]["name"], "Morning brief");
    EXPECT_EQ(listed.json[0]["enabled"], false);
    const std::string id = listed.json[0]["id"];
    for (int round = 0; round < 3; ++round) {
        const std::string claim = "schedule claim " + d + " " + id + " 2025-03-1" + std::to_string(round) + "T07:00:00";
        auto a = std::async(std::launch::async, [&] { return run_tool(claim); });
        auto b = std::async(std::launch::async, [&] { return run_tool(claim); });
        auto ra = a.get(), rb = b.get();
        ASSERT_EQ(WEXITSTATUS(ra.status), 0) << ra.text;
        ASSERT_EQ(WEXITSTATUS(rb.status), 0) << rb.text;
        EXPECT_NE(ra.json.get<bool>(), rb.json.get<bool>()) << ra.text << " " << rb.text;
    }
    auto bad = run_tool("schedule upsert " + d + " '  ' '0 7 * * *' what_is_due");
    EXPECT_EQ(WEXITSTATUS(bad.status), 1);
    EXPECT_EQ(bad.json, (json::Value{{"kind", "empty_content"}})) << bad.text;
}

}  // namespace
}  // namespace tolvar::testing
