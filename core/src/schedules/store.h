// The stored schedules, the one-owner claim of each occurrence and the run
// log. The front end owns the timing; this only stores.
//
// One rule: a claim decides who runs an occurrence, across windows and app
// instances alike; is_claimed is only a cheap pre-check. Only a run cut off
// by the app's end gives its claim back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "schedules/records.h"

namespace tolvar::schedules {

// How many finished runs the log keeps, across all schedules.
inline constexpr int kept_runs = 200;

// The line of a run that was still open when the app went away.
inline constexpr std::string_view stopped_line = "Stopped when Tolvar closed. It will run again next time.";

Result<std::vector<Schedule>> list_schedules(db::Connection& conn);
// An absent or empty id makes a new schedule. enabled_at moves only when
// the schedule is saved on and was off before or got another expression.
Result<Schedule> upsert_schedule(db::Connection& conn, std::optional<std::string_view> id, std::string_view name,
                                 std::string_view expression, std::string_view action, bool enabled);
Result<> set_enabled(db::Connection& conn, std::string_view id, bool enabled);
// The built-in schedule is refused like an unknown id.
Result<> delete_schedule(db::Connection& conn, std::string_view id);
// true when this call made the built-in "Morning brief".
Result<bool> ensure_morning_brief(db::Connection& conn);

Result<bool> is_claimed(db::Connection& conn, std::string_view schedule_id, std::string_view occurrence);
// true when this call took the occurrence.
Result<bool> claim_occurrence(db::Connection& conn, std::string_view schedule_id, std::string_view occurrence);

// The new run's id.
Result<std::string> start_run(db::Connection& conn, std::string_view schedule_id, std::string_view occurrence,
                              bool caught_up);
// Ends a running run once, then keeps only the newest kept_runs finished runs.
Result<> finish_run(db::Connection& conn, std::string_view run_id, RunOutcome outcome,
                    const std::vector<std::string>& lines);
// Every run still open is stopped and its occurrence's claim released, so
// it runs again; answers how many.
Result<int> mark_interrupted(db::Connection& conn);
// Newest start first.
Result<std::vector<ScheduleRun>> list_runs(db::Connection& conn);

}  // namespace tolvar::schedules
