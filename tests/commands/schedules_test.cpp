// The schedule commands in the running app over its headless socket: with
// the flag off every one answers not_in_this_build; with it on the seed,
// the terms gate of claim and start, one claim per occurrence, one finish
// per run and the stop of runs left open.
#include "fixture.h"

namespace tolvar::testing {
namespace {

class ScheduleCommands : public RunningApp {};

const json::Value terms_first{{"kind", "write_blocked"}, {"reason", "Accept the terms in Tolvar first."}};

json::Value field(std::string_view name) { return {{"field", name}, {"kind", "invalid_schedule_field"}}; }

TEST_F(ScheduleCommands, TheFlagTheTermsAndOneClaimPerOccurrence) {
    start({{"TOLVAR_TEST_FLAGS_OFF", "web_search,schedules"}});
    const json::Value occurrence{{"scheduleId", "s"}, {"occurrenceAt", "2025-03-10T07:00:00"}};
    const json::Value off{{"feature", "schedules"}, {"kind", "not_in_this_build"}};
    for (const auto& [command, args] : std::vector<std::pair<std::string, json::Value>>{
             {"schedule_list", json::Value::object()},
             {"schedule_upsert", {{"name", "Walk"}, {"expression", "0 7 * * *"}, {"action", "what_is_due"}, {"enabled", true}}},
             {"schedule_set_enabled", {{"id", "s"}, {"enabled", true}}},
             {"schedule_delete", {{"id", "s"}}},
             {"schedule_seed_builtin", json::Value::object()},
             {"schedule_is_claimed", occurrence},
             {"schedule_claim", occurrence},
             {"schedule_start_run", {{"scheduleId", "s"}, {"occurrenceAt", "x"}, {"caughtUp", false}}},
             {"schedule_finish_run", {{"runId", "r"}, {"outcome", "done"}, {"lines", json::Value::array()}}},
             {"schedule_runs", json::Value::object()},
             {"schedule_mark_interrupted", json::Value::object()},
             {"schedule_run_tools", json::Value::object()}})
        EXPECT_EQ(refused(command, args), off) << command;
    EXPECT_EQ(ok("launch_flags")["flags"]["schedules"], false);
    {
        auto conn = open_store();
        ASSERT_TRUE(conn);
        EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM schedule").value(), 0);
    }

    start();
    EXPECT_EQ(ok("schedule_seed_builtin"), true);
    EXPECT_EQ(ok("schedule_seed_builtin"), false);
    auto listed = ok("schedule_list");
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["name"], "Morning brief");
    EXPECT_EQ(listed[0]["expression"], "0 7 * * *");
    EXPECT_EQ(listed[0]["action"], "morning_brief");
    EXPECT_EQ(listed[0]["enabled"], false);
    EXPECT_EQ(listed[0]["builtIn"], true);
    const std::string brief = listed[0]["id"];
    EXPECT_EQ(refused("schedule_delete", {{"id", brief}}), field("id"));
    EXPECT_EQ(refused("schedule_upsert", {{"name", "  "}, {"expression", ""}, {"action", "what_is_due"}, {"enabled", true}}),
              (json::Value{{"kind", "empty_content"}}));
    EXPECT_EQ(refused("schedule_upsert", {{"name", "Walk"}, {"expression", "0 7 * * *"}, {"action", "what is due"},
                                          {"enabled", true}}),
              field("action"));
    auto walk = ok("schedule_upsert", {{"id", nullptr}, {"name", " Walk "}, {"expression", "0 7 * * *"},
                                       {"action", "what_is_due"}, {"enabled", true}});
    EXPECT_EQ(walk["name"], "Walk");
    EXPECT_EQ(walk["builtIn"], false);
    EXPECT_EQ(walk["enabledAt"], walk["createdAt"]);
    const json::Value claim{{"scheduleId", walk["id"]}, {"occurrenceAt", "2025-03-10T07:00:00"}};
    json::Value start_args = claim;
    start_args["caughtUp"] = true;

    // Before the terms nothing is claimed or started.
    EXPECT_EQ(refused("schedule_claim", claim), terms_first);
    EXPECT_EQ(refused("schedule_start_run", start_args), terms_first);
    EXPECT_EQ(ok("schedule_is_claimed", claim), false);
    ASSERT_TRUE(ok("settings_set", {{"patch", {{"termsAccepted", "1.1.0"}}}}).is_object());
    EXPECT_EQ(ok("schedule_claim", claim), true);
    EXPECT_EQ(ok("schedule_claim", claim), false);
    EXPECT_EQ(ok("schedule_is_claimed", claim), true);

    auto run = ok("schedule_start_run", start_args);
    ASSERT_TRUE(run.is_string()) << run;
    auto finish = [&](const json::Value& id, std::string_view outcome) {
        return call("schedule_finish_run", {{"runId", id}, {"outcome", outcome}, {"lines", {"a", "b"}}});
    };
    EXPECT_EQ(finish(run, "running").value, field("outcome"));
    EXPECT_EQ(finish(run, "later").value, field("outcome"));
    EXPECT_TRUE(finish(run, "done").ok);
    EXPECT_EQ(finish(run, "done").value, field("run_id"));
    auto open = ok("schedule_start_run", start_args);
    EXPECT_EQ(ok("schedule_mark_interrupted"), 1);
    auto runs = ok("schedule_runs");
    ASSERT_EQ(runs.size(), 2u) << runs;
    for (const auto& r : runs) {
        if (r["id"] == open) {
            EXPECT_EQ(r["outcome"], "stopped");
            EXPECT_EQ(r["lines"], (json::Value{"Stopped when Tolvar closed. It will run again next time."}));
        } else {
            EXPECT_EQ(r["outcome"], "done");
            EXPECT_EQ(r["lines"], (json::Value{"a", "b"}));
            EXPECT_EQ(r["caughtUp"], true);
        }
        EXPECT_TRUE(r["finishedAt"].is_string()) << r;
    }
    EXPECT_EQ(ok("schedule_run_tools"), (json::Value{{"allowed", {"current_time"}}, {"refused", {"task_note_add"}}}));
    EXPECT_EQ(ok("schedule_delete", {{"id", walk["id"]}}), nullptr);
    EXPECT_EQ(ok("schedule_runs"), json::Value::array());
}

}  // namespace
}  // namespace tolvar::testing
