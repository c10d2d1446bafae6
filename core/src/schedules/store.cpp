#include "schedules/store.h"

#include "db/tx.h"
#include "ledger/shared.h"
#include "records/checks.h"
#include "schedules/rules.h"
#include "sync/peers.h"
#include "utf8.h"

namespace tolvar::schedules {
namespace {

CoreError field_error(std::string field) { return CoreError(errors::InvalidScheduleField{std::move(field)}); }

constexpr std::string_view morning_brief_name = "Morning brief";
constexpr std::string_view morning_brief_expression = "0 7 * * *";

// Compact: ["a","b"], and "[]" for no lines.
std::string lines_text(const std::vector<std::string>& lines) { return json::dump(json::string_list_json(lines)); }

}  // namespace

Result<std::vector<Schedule>> list_schedules(db::Connection& conn) {
    std::vector<Schedule> out;
    bool bad_action = false;
    TRY(conn.for_each(
        "SELECT id, name, expression, action, enabled, built_in, enabled_at, created_at FROM schedule "
        "ORDER BY created_at ASC, id ASC",
        [&](db::Statement& row) {
            auto action = action_from(row.text_view(3));
            if (!action) {
                bad_action = true;
                return;
            }
            out.push_back({row.text(0), row.text(1), row.text(2), *action, row.int64(4) != 0, row.int64(5) != 0,
                           row.text(6), row.text(7)});
        }));
    if (bad_action) return std::unexpected(field_error("action"));
    return out;
}

Result<Schedule> upsert_schedule(db::Connection& conn, std::optional<std::string_view> id, std::string_view name,
                                 std::string_view expression, std::string_view action, bool enabled) {
    const auto trimmed_name = utf8::trim(name);
    if (trimmed_name.empty()) return std::unexpected(CoreError(errors::EmptyContent{}));
    const auto trimmed_expression = utf8::trim(expression);
    if (trimmed_expression.empty()) return std::unexpected(field_error("expression"));
    const auto parsed_action = action_from(action);
    if (!parsed_action) return std::unexpected(field_error("action"));
    TRY(records::check(schedule_rules, {{"name", trimmed_name}, {"expression", trimmed_expression}}, sync::wall_now_ms(),
                       [](std::string_view column, std::string) { return field_error(std::string(column)); }));

    auto tx = TRY(db::Tx::immediate(conn));
    const auto now = TRY(ledger::now(conn));
    Schedule out{"", std::string(trimmed_name), std::string(trimmed_expression), *parsed_action, enabled, false, "", ""};
    if (id && !id->empty()) {
        auto changed = TRY(conn.execute(
            "UPDATE schedule SET name = ?1, expression = ?2, action = ?3, enabled_at = CASE WHEN ?4 = 1 AND "
            "(enabled = 0 OR expression != ?2) THEN ?5 ELSE enabled_at END, enabled = ?4 WHERE id = ?6",
            trimmed_name, trimmed_expression, action, enabled, now, *id));
        if (changed == 0) return std::unexpected(field_error("id"));
        auto stmt = TRY(conn.prepare("SELECT built_in, created_at FROM schedule WHERE id = ?1"));
        TRY(stmt.bind_all(*id));
        if (!TRY(stmt.step())) return std::unexpected(CoreError::storage("schedule " + std::string(*id) + " vanished"));
        out.id = std::string(*id);
        out.built_in = stmt.int64(0) != 0;
        out.created_at = stmt.text(1);
    } else {
        static const std::string insert =
            "INSERT INTO schedule (id, name, expression, action, enabled, built_in, enabled_at, created_at) VALUES (" +
            std::string(ledger::uuid_sql()) + ", ?1, ?2, ?3, ?4, 0, ?5, ?5)";
        TRY(conn.execute(insert, trimmed_name, trimmed_expression, action, enabled, now));
        auto made = TRY(conn.query_value<std::string>("SELECT id FROM schedule WHERE created_at = ?1 ORDER BY rowid DESC", now));
        if (!made) return std::unexpected(CoreError::storage("the new schedule has no id"));
        out.id = *made;
        out.created_at = now;
    }
    TRY(tx.commit());
    auto enabled_at = TRY(conn.query_value<std::string>("SELECT enabled_at FROM schedule WHERE id = ?1", out.id));
    if (!enabled_at) return std::unexpected(CoreError::storage("schedule " + out.id + " vanished"));
    out.enabled_at = *enabled_at;
    return out;
}

Result<> set_enabled(db::Connection& conn, std::string_view id, bool enabled) {
    const auto now = TRY(ledger::now(conn));
    auto changed = TRY(conn.execute(
        "UPDATE schedule SET enabled_at = CASE WHEN enabled = 0 AND ?1 = 1 THEN ?3 ELSE enabled_at END, enabled = ?1 "
        "WHERE id = ?2",
        enabled, id, now));
    if (changed == 0) return std::unexpected(field_error("id"));
    return {};
}

Result<> delete_schedule(db::Connection& conn, std::string_view id) {
    auto changed = TRY(conn.execute("DELETE FROM schedule WHERE id = ?1 AND built_in = 0", id));
    if (changed == 0) return std::unexpected(field_error("id"));
    return {};
}

Result<bool> ensure_morning_brief(db::Connection& conn) {
    auto tx = TRY(db::Tx::immediate(conn));
    const auto now = TRY(ledger::now(conn));
    static const std::string insert =
        "INSERT INTO schedule (id, name, expression, action, enabled, built_in, enabled_at, created_at) SELECT " +
        std::string(ledger::uuid_sql()) +
        ", ?1, ?2, 'morning_brief', 0, 1, ?3, ?3 WHERE NOT EXISTS (SELECT 1 FROM schedule WHERE built_in = 1)";
    auto inserted = TRY(conn.execute(insert, morning_brief_name, morning_brief_expression, now));
    TRY(tx.commit());
    return inserted == 1;
}

Result<bool> is_claimed(db::Connection& conn, std::string_view schedule_id, std::string_view occurrence) {
    auto row = TRY(conn.query_value<std::string>(
        "SELECT schedule_id FROM schedule_claim WHERE schedule_id = ?1 AND occurrence_at = ?2", schedule_id, occurrence));
    return row.has_value();
}

Result<bool> claim_occurrence(db::Connection& conn, std::string_view schedule_id, std::string_view occurrence) {
    // The Tx rolls back a failed COMMIT as it goes, so the shared
    // connection is never left inside a transaction.
    auto tx = TRY(db::Tx::immediate(conn));
    const auto now = TRY(ledger::now(conn));
    auto inserted = TRY(conn.execute(
        "INSERT OR IGNORE INTO schedule_claim (schedule_id, occurrence_at, claimed_at) VALUES (?1, ?2, ?3)", schedule_id,
        occurrence, now));
    TRY(tx.commit());
    return inserted == 1;
}

Result<std::string> start_run(db::Connection& conn, std::string_view schedule_id, std::string_view occurrence,
                              bool caught_up) {
    auto tx = TRY(db::Tx::immediate(conn));
    const auto now = TRY(ledger::now(conn));
    static const std::string insert =
        "INSERT INTO schedule_run (id, schedule_id, occurrence_at, started_at, finished_at, outcome, lines, caught_up) "
        "VALUES (" + std::string(ledger::uuid_sql()) + ", ?1, ?2, ?3, NULL, 'running', '[]', ?4)";
    TRY(conn.execute(insert, schedule_id, occurrence, now, caught_up));
    auto id = TRY(conn.query_value<std::string>(
        "SELECT id FROM schedule_run WHERE schedule_id = ?1 AND occurrence_at = ?2 AND started_at = ?3 ORDER BY rowid DESC",
        schedule_id, occurrence, now));
    if (!id) return std::unexpected(CoreError::storage("the new run has no id"));
    TRY(tx.commit());
    return *id;
}

Result<> finish_run(db::Connection& conn, std::string_view run_id, RunOutcome outcome,
                    const std::vector<std::string>& lines) {
    if (outcome == RunOutcome::running) return std::unexpected(field_error("outcome"));
    const auto now = TRY(ledger::now(conn));
    auto changed = TRY(conn.execute(
        "UPDATE schedule_run SET outcome = ?1, lines = ?2, finished_at = ?3 WHERE id = ?4 AND outcome = 'running'",
        name(outcome), lines_text(lines), now, run_id));
    if (changed == 0) return std::unexpected(field_error("run_id"));
    TRY(conn.execute(
        "DELETE FROM schedule_run WHERE id IN (SELECT id FROM schedule_run WHERE outcome != 'running' "
        "ORDER BY started_at DESC, id DESC LIMIT -1 OFFSET ?1)",
        kept_runs));
    return {};
}

Result<int> mark_interrupted(db::Connection& conn) {
    auto tx = TRY(db::Tx::immediate(conn));
    const auto now = TRY(ledger::now(conn));
    // The stopped run's line promises another go: its occurrence is freed,
    // so the next scan runs it (caught up) unless a newer one came since.
    TRY(conn.execute("DELETE FROM schedule_claim WHERE EXISTS (SELECT 1 FROM schedule_run r WHERE r.outcome = "
                     "'running' AND r.schedule_id = schedule_claim.schedule_id AND r.occurrence_at = "
                     "schedule_claim.occurrence_at)"));
    const auto stopped = TRY(conn.execute(
        "UPDATE schedule_run SET outcome = 'stopped', finished_at = ?1, lines = CASE WHEN lines = '[]' THEN ?2 ELSE lines "
        "END WHERE outcome = 'running'",
        now, lines_text({std::string(stopped_line)})));
    TRY(tx.commit());
    return stopped;
}

Result<std::vector<ScheduleRun>> list_runs(db::Connection& conn) {
    std::vector<ScheduleRun> out;
    std::optional<CoreError> failure;
    TRY(conn.for_each(
        "SELECT id, schedule_id, occurrence_at, started_at, finished_at, outcome, lines, caught_up FROM schedule_run "
        "ORDER BY started_at DESC, id DESC",
        [&](db::Statement& row) {
            if (failure) return;
            auto outcome = outcome_from(row.text_view(5));
            if (!outcome) {
                failure = field_error("outcome");
                return;
            }
            auto parsed = json::parse(row.text_view(6));
            auto lines = parsed ? json::read_string_list(*parsed) : std::unexpected(parsed.error());
            if (!lines) {
                failure = CoreError::storage("stored run lines are not valid JSON: " + lines.error().text());
                return;
            }
            out.push_back({row.text(0), row.text(1), row.text(2), row.text(3), row.optional_text(4), *outcome,
                           std::move(*lines), row.int64(7) != 0});
        }));
    if (failure) return std::unexpected(std::move(*failure));
    return out;
}

}  // namespace tolvar::schedules
