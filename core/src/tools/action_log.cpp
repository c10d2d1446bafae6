/*
 * Keeps one tool_action row per tool call and moves it through its statuses. record_call() inserts
 * it as awaiting_approval or approved, record_decision() settles a waiting one, and
 * record_result() closes an approved one as succeeded or failed. Both updates name the status they
 * expect in their WHERE clause, so a step out of order changes no row and is refused.
 * end_interrupted() closes whatever is still open, and list() and clear() read and prune the log.
 */
#include "tools/action_log.h"

#include <array>

#include <fmt/format.h>

#include "ledger/shared.h"
#include "tools/untrusted.h"
#include "utf8.h"

namespace tolvar::tools::action_log {

namespace {

// The index is the ActionStatus value, used in both directions, so the order must match the enum.
// The SQL below spells the same names out.
constexpr std::array<std::string_view, 5> status_names{"awaiting_approval", "approved", "denied", "succeeded", "failed"};

template <class T>
Result<T> log_sql(db::SqlResult<T> r) {
    if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
    return std::move(*r);
}

// Separate from the template because a void result has no value to move out.
Result<> log_sql(db::SqlResult<> r) {
    if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
    return {};
}

CoreError not_waiting(std::string_view detail) {
    return CoreError(errors::ToolRefused{ToolRefusalCode::not_waiting, std::string(detail)});
}

// An unknown name gives nullopt, which lets list() report a bad row instead of casting it to some
// status.
std::optional<ActionStatus> status_from_name(std::string_view name) {
    for (std::size_t i = 0; i < status_names.size(); ++i)
        if (status_names[i] == name) return static_cast<ActionStatus>(i);
    return std::nullopt;
}

// The columns of a row, newest first, with rowid as the tie-break; rowid is
// the cursor a page's last row gives the next.
constexpr std::string_view select_columns =
    "SELECT id, thread_id, message_id, call_id, tool, title, source, effect, summary, arguments, status, "
    "approved_by, result_summary, created_ms, decided_ms, finished_ms FROM tool_action ";

}  // namespace

std::string_view json_name(ActionStatus s) { return status_names[static_cast<std::size_t>(s)]; }

json::Value to_json(const ToolAction& a) {
    json::Value out = json::Value::object();
    out["id"] = a.id;
    out["threadId"] = a.thread_id;
    out["messageId"] = json::or_null(a.message_id);
    out["callId"] = a.call_id;
    out["tool"] = a.tool;
    out["title"] = a.title;
    out["source"] = a.source;
    out["effect"] = json_name(a.effect);
    out["summary"] = a.summary;
    // Goes out as the stored text, which may have been cut short and so need not parse as JSON.
    out["arguments"] = a.arguments;
    out["status"] = json_name(a.status);
    out["approvedBy"] = a.approved_by ? json::Value(json_name(*a.approved_by)) : json::Value(nullptr);
    out["resultSummary"] = json::or_null(a.result_summary);
    out["createdMs"] = a.created_ms;
    out["decidedMs"] = json::or_null(a.decided_ms);
    out["finishedMs"] = json::or_null(a.finished_ms);
    return out;
}

// With an approval the row starts as approved and decided_ms equals created_ms. Without one it
// waits, and approved_by and decided_ms stay NULL until record_decision().
Result<std::string> record_call(db::Connection& conn, const PreparedCall& call,
                                const std::optional<std::string>& message_id, std::optional<ApprovedBy> approval,
                                std::int64_t now_ms) {
    const std::string arguments(utf8::first_chars(json::dump(call.arguments), max_argument_chars));
    std::optional<std::string> approved_by;
    std::optional<std::int64_t> decided_ms;
    if (approval) {
        approved_by = std::string(json_name(*approval));
        decided_ms = now_ms;
    }
    // The id comes from an SQL expression and takes no parameter, so ?1 is thread_id, the second
    // column. RETURNING hands the new id back.
    auto id = log_sql(conn.query_value<std::string>(
        fmt::format("INSERT INTO tool_action (id, thread_id, message_id, call_id, tool, title, source, effect, summary, "
                    "arguments, status, approved_by, created_ms, decided_ms) VALUES ({}, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                    "?9, ?10, ?11, ?12, ?13) RETURNING id",
                    ledger::uuid_sql()),
        call.thread_id, message_id, call.call_id, call.spec.name, call.spec.title, stored_text(call.spec.source),
        json_name(call.effect), untrusted::one_line(call.summary, max_summary_chars), arguments,
        json_name(approval ? ActionStatus::approved : ActionStatus::awaiting_approval), approved_by, now_ms,
        decided_ms));
    if (!id) return std::unexpected(id.error());
    // The statement ran but returned no row, which is a different failure from the SQL error
    // above.
    if (!*id) return std::unexpected(CoreError::storage("the tool action was not recorded"));
    return std::move(**id);
}

// No approval means a denial, stored with a NULL approver. The first decision stands: a second
// finds the status changed, updates no row and gets not_waiting, as an unknown id does.
Result<> record_decision(db::Connection& conn, std::string_view id, std::optional<ApprovedBy> approval,
                         std::int64_t now_ms) {
    std::optional<std::string> approved_by;
    if (approval) approved_by = std::string(json_name(*approval));
    auto changed = log_sql(conn.execute(
        "UPDATE tool_action SET status = ?2, approved_by = ?3, decided_ms = ?4 WHERE id = ?1 AND status = 'awaiting_approval'",
        id, json_name(approval ? ActionStatus::approved : ActionStatus::denied), approved_by, now_ms));
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return std::unexpected(not_waiting(not_waiting_text));
    return {};
}

Result<> record_result(db::Connection& conn, std::string_view id, const RunResult& outcome, std::int64_t now_ms) {
    // A failed run stores its error text in the same column as a successful run's summary.
    const std::string summary = untrusted::one_line(outcome ? outcome->summary : outcome.error(), max_summary_chars);
    auto changed = log_sql(conn.execute(
        "UPDATE tool_action SET status = ?2, result_summary = ?3, finished_ms = ?4 WHERE id = ?1 AND status = 'approved'",
        id, json_name(outcome ? ActionStatus::succeeded : ActionStatus::failed), summary, now_ms));
    if (!changed) return std::unexpected(changed.error());
    // Reached for a call that is still waiting, was denied, is already finished or does not exist.
    if (*changed == 0) return std::unexpected(not_waiting("that action was not approved to run"));
    return {};
}

Result<std::vector<ToolAction>> list(db::Connection& conn, const Page& page) {
    // A limit that is absent, 0 or above the maximum becomes page_limit.
    const std::uint32_t limit = page.limit && *page.limit >= 1 && *page.limit < page_limit ? *page.limit : page_limit;
    std::vector<ToolAction> rows;
    std::optional<std::string> bad;
    // The cursor row's rowid; rows at before_ms with a smaller one follow it.
    const std::optional<std::string> before_id = page.before_ms ? page.before_id : std::nullopt;
    // The cursor is the last row's time and id. If rows 7, 8 and 9 share one created_ms and the
    // page ended at row 8, the next starts at 7. With before_ms alone, rows of that same
    // millisecond are left out.
    auto ran = log_sql(conn.for_each(
        std::string(select_columns) +
            "WHERE (?1 IS NULL OR thread_id = ?1) AND (?2 IS NULL OR created_ms < ?2 OR (?4 IS NOT NULL AND "
            "created_ms = ?2 AND rowid < (SELECT rowid FROM tool_action WHERE id = ?4))) "
            "ORDER BY created_ms DESC, rowid DESC LIMIT ?3",
        [&](db::Statement& s) {
            ToolAction a;
            // The indexes follow the column order in select_columns, so the two must change
            // together.
            a.id = s.text(0);
            a.thread_id = s.text(1);
            a.message_id = s.optional_text(2);
            a.call_id = s.text(3);
            a.tool = s.text(4);
            a.title = s.text(5);
            a.source = s.text(6);
            auto effect = effect_from_name(s.text(7));
            auto status = status_from_name(s.text(10));
            auto approver = s.optional_text(11);
            std::optional<ApprovedBy> approved_by;
            if (approver) approved_by = approved_by_from_name(*approver);
            if (!effect) bad = "unknown effect";
            else if (!status) bad = "unknown status";
            else if (approver && !approved_by) bad = "unknown approver";
            // The callback does not end the query here, so `bad` stays set, later rows are skipped
            // too, and the whole page fails after the loop.
            if (bad) return;
            a.effect = *effect;
            a.summary = s.text(8);
            a.arguments = s.text(9);
            a.status = *status;
            a.approved_by = approved_by;
            a.result_summary = s.optional_text(12);
            a.created_ms = s.int64(13);
            a.decided_ms = s.optional_int64(14);
            a.finished_ms = s.optional_int64(15);
            rows.push_back(std::move(a));
        },
        page.thread_id, page.before_ms, static_cast<std::int64_t>(limit), before_id));
    if (!ran) return std::unexpected(ran.error());
    if (bad) return std::unexpected(CoreError::storage(*bad));
    return rows;
}

// No thread id clears every thread. Waiting and approved rows stay, because record_decision() and
// record_result() still have to find them. Returns the number of rows deleted.
Result<int> clear(db::Connection& conn, const std::optional<std::string>& thread_id) {
    return log_sql(conn.execute(
        "DELETE FROM tool_action WHERE (?1 IS NULL OR thread_id = ?1) AND status NOT IN ('awaiting_approval', 'approved')",
        thread_id));
}

// Run this while no call is in progress: an approved row is marked failed, and a result that
// arrives later is refused. Two waiting rows and one approved row return 3. The updates are
// separate statements, so an error in the second does not itself undo the first.
Result<int> end_interrupted(db::Connection& conn, std::int64_t now_ms) {
    auto denied = log_sql(conn.execute(
        "UPDATE tool_action SET status = 'denied', approved_by = NULL, decided_ms = ?1 WHERE status = 'awaiting_approval'",
        now_ms));
    if (!denied) return std::unexpected(denied.error());
    auto failed = log_sql(conn.execute(
        "UPDATE tool_action SET status = 'failed', result_summary = ?2, finished_ms = ?1 WHERE status = 'approved'",
        now_ms, closed_text));
    if (!failed) return std::unexpected(failed.error());
    return *denied + *failed;
}

}  // namespace tolvar::tools::action_log
