// The stored schedules and their runs as the front end and the everything
// export see them: camelCase JSON in field order, and the strict reader of
// a schedule record that a restore brings back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "json.h"

namespace tolvar::schedules {

enum class ScheduleAction : std::uint8_t { morning_brief, what_is_due };
std::string_view name(ScheduleAction action);
std::optional<ScheduleAction> action_from(std::string_view text);

enum class RunOutcome : std::uint8_t { running, done, nothing_due, not_run, stopped };
std::string_view name(RunOutcome outcome);
std::optional<RunOutcome> outcome_from(std::string_view text);

struct Schedule {
    std::string id;
    std::string name;
    std::string expression;
    ScheduleAction action = ScheduleAction::what_is_due;
    bool enabled = false;
    bool built_in = false;
    std::string enabled_at;
    std::string created_at;
    friend bool operator==(const Schedule&, const Schedule&) = default;
};

struct ScheduleRun {
    std::string id;
    std::string schedule_id;
    std::string occurrence_at;
    std::string started_at;
    std::optional<std::string> finished_at;
    RunOutcome outcome = RunOutcome::running;
    std::vector<std::string> lines;
    bool caught_up = false;
    friend bool operator==(const ScheduleRun&, const ScheduleRun&) = default;
};

json::Value to_json(const Schedule& schedule);
json::Value to_json(const std::vector<Schedule>& schedules);
json::Value to_json(const ScheduleRun& run);
json::Value to_json(const std::vector<ScheduleRun>& runs);

// All eight keys required, other keys ignored, the action one of its two
// texts. A member given twice is already refused by json::parse.
json::Parsed<Schedule> read_schedule(const json::Value& value);

}  // namespace tolvar::schedules
