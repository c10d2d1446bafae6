#include "schedules/records.h"

#include <array>

namespace tolvar::schedules {
namespace {

constexpr std::array<std::string_view, 2> action_names{"morning_brief", "what_is_due"};
constexpr std::array<std::string_view, 5> outcome_names{"running", "done", "nothing_due", "not_run", "stopped"};

}  // namespace

std::string_view name(ScheduleAction action) { return action_names[static_cast<std::size_t>(action)]; }

std::optional<ScheduleAction> action_from(std::string_view text) {
    for (std::size_t i = 0; i < action_names.size(); ++i)
        if (action_names[i] == text) return static_cast<ScheduleAction>(i);
    return std::nullopt;
}

std::string_view name(RunOutcome outcome) { return outcome_names[static_cast<std::size_t>(outcome)]; }

std::optional<RunOutcome> outcome_from(std::string_view text) {
    for (std::size_t i = 0; i < outcome_names.size(); ++i)
        if (outcome_names[i] == text) return static_cast<RunOutcome>(i);
    return std::nullopt;
}

json::Value to_json(const Schedule& s) {
    json::Value out = json::Value::object();
    out["id"] = s.id;
    out["name"] = s.name;
    out["expression"] = s.expression;
    out["action"] = name(s.action);
    out["enabled"] = s.enabled;
    out["builtIn"] = s.built_in;
    out["enabledAt"] = s.enabled_at;
    out["createdAt"] = s.created_at;
    return out;
}

json::Value to_json(const std::vector<Schedule>& schedules) {
    json::Value out = json::Value::array();
    for (const auto& s : schedules) out.push_back(to_json(s));
    return out;
}

json::Value to_json(const ScheduleRun& r) {
    json::Value out = json::Value::object();
    out["id"] = r.id;
    out["scheduleId"] = r.schedule_id;
    out["occurrenceAt"] = r.occurrence_at;
    out["startedAt"] = r.started_at;
    out["finishedAt"] = json::or_null(r.finished_at);
    out["outcome"] = name(r.outcome);
    out["lines"] = json::string_list_json(r.lines);
    out["caughtUp"] = r.caught_up;
    return out;
}

json::Value to_json(const std::vector<ScheduleRun>& runs) {
    json::Value out = json::Value::array();
    for (const auto& r : runs) out.push_back(to_json(r));
    return out;
}

json::Parsed<Schedule> read_schedule(const json::Value& value) {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct Schedule"));
    Schedule s;
    s.id = TRY(json::required_string(value, "id"));
    s.name = TRY(json::required_string(value, "name"));
    s.expression = TRY(json::required_string(value, "expression"));
    const auto action = TRY(json::required_string(value, "action"));
    s.enabled = TRY(json::required_bool(value, "enabled"));
    s.built_in = TRY(json::required_bool(value, "builtIn"));
    s.enabled_at = TRY(json::required_string(value, "enabledAt"));
    s.created_at = TRY(json::required_string(value, "createdAt"));
    auto parsed = action_from(action);
    if (!parsed) return std::unexpected(json::unknown_variant(action, action_names));
    s.action = *parsed;
    return s;
}

}  // namespace tolvar::schedules
