#include "ledger/commitments.h"

#include <algorithm>

#include "db/tx.h"
#include "failure_injection.h"
#include "ledger/recurrence.h"
#include "ledger/rules.h"
#include "privacy/tier1.h"

namespace tolvar::ledger {

namespace {

Result<std::string> open_status_of(db::Connection& conn, std::string_view commitment_id) {
    auto status = TRY(status_of(conn, commitment_id));
    if (!status) return std::unexpected(CoreError(errors::UnknownCommitment{std::string(commitment_id)}));
    if (*status != "open")
        return std::unexpected(CoreError(errors::CommitmentNotOpen{std::string(commitment_id), *status}));
    return *status;
}

Result<> refuse_secret(db::Connection& conn, std::string_view text,
                       std::optional<std::pair<std::string_view, std::string_view>> replay) {
    auto hit = tier1::scan(text);
    if (!hit) return {};
    TRY(record_refusal(conn, *hit, replay));
    return std::unexpected(CoreError(errors::Tier1Rejected{hit->kind}));
}

// Inside set_status: the next occurrence of a repeating commitment, on the
// finished row's series and direction.
Result<> record_next_occurrence(db::Connection& conn, std::string_view commitment_id, std::string_view as_of,
                                std::string_view time) {
    auto stmt = TRY(conn.prepare("SELECT what, to_whom, due_date, repeat, series_id, direction FROM commitment WHERE id = ?1"));
    TRY(stmt.bind_all(commitment_id));
    if (!TRY(stmt.step())) return std::unexpected(CoreError::storage("commitment " + std::string(commitment_id) + " has no row"));
    auto repeat = stmt.optional_text(3);
    if (!repeat) return {};
    const std::string what = stmt.text(0), to_whom = stmt.text(1), due = stmt.text(2);
    const std::string series = stmt.optional_text(4).value_or(std::string(commitment_id));
    // The next occurrence keeps the direction of the one just finished: a
    // promise owed to the person stays owed to them.
    const std::string direction = stmt.text(5);
    auto rule = TRY(recurrence::parse(*repeat));
    auto next = TRY(recurrence::next_due(rule, due, as_of));
    static const std::string insert =
        "INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at, note, repeat, series_id, "
        "direction) VALUES (" + std::string(uuid_sql()) + ", ?1, ?2, ?3, 'open', 'repeat', ?4, NULL, ?5, ?6, ?7) RETURNING id";
    auto id = TRY(conn.query_value<std::string>(insert, what, to_whom, next, time, *repeat, series, direction));
    if (!id) return std::unexpected(CoreError::storage("the next occurrence returned no id"));
    TRY(write_audit(conn, "repeat", *id, time));
    return {};
}

}  // namespace

Result<std::string> record_with_repeat(db::Connection& conn, std::string what, std::string to_whom,
                                       std::string due_date, std::vector<std::string> linked_version_ids,
                                       std::string request_id, std::optional<std::string> repeat) {
    if (auto prior = TRY(prior_outcome(conn, "record", request_id))) {
        if (auto* id = std::get_if<std::string>(&*prior)) return *id;
        return std::unexpected(CoreError(errors::Tier1Rejected{std::get<SensitiveKind>(*prior)}));
    }
    if (is_blank(what)) return std::unexpected(CoreError(errors::MissingCommitmentField{"what"}));
    if (is_blank(to_whom)) return std::unexpected(CoreError(errors::MissingCommitmentField{"to_whom"}));
    if (is_blank(due_date)) return std::unexpected(CoreError(errors::MissingCommitmentField{"due_date"}));
    TRY(check_due_date(due_date));
    TRY(check_columns(commitment_rules, {{"what", what}, {"to_whom", to_whom}}));
    std::optional<std::string> canonical;
    if (repeat) canonical = TRY(recurrence::parse(*repeat)).to_db_string();
    const auto pair = std::make_pair(std::string_view("record"), std::string_view(request_id));
    TRY(refuse_secret(conn, what, pair));
    TRY(refuse_secret(conn, to_whom, pair));

    auto tx = TRY(db::Tx::immediate(conn));
    auto time = TRY(now(conn));
    std::vector<std::string> links;
    for (auto& id : linked_version_ids)
        if (std::find(links.begin(), links.end(), id) == links.end()) links.push_back(std::move(id));
    for (const auto& id : links)
        if (!TRY(is_current_version(conn, id))) return std::unexpected(CoreError(errors::InvalidLinkTarget{id}));
    static const std::string insert =
        "INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at, note, repeat) VALUES (" +
        std::string(uuid_sql()) + ", ?1, ?2, ?3, 'open', 'person', ?4, NULL, ?5) RETURNING id";
    auto new_id = TRY(conn.query_value<std::string>(insert, what, to_whom, due_date, time, canonical));
    if (!new_id) return std::unexpected(CoreError::storage("the new commitment returned no id"));
    static const std::string link = "INSERT INTO relies_on (id, commitment_id, memory_version_id, status, created_at, retired_at) VALUES (" +
                                    std::string(uuid_sql()) + ", ?1, ?2, 'active', ?3, NULL)";
    for (const auto& id : links) TRY(conn.execute(link, *new_id, id, time));
    TRY(write_audit(conn, "record", *new_id, time));
    TRY(save_success(conn, "record", request_id, *new_id, time));
    TRY(tx.commit());
    failure_injection::kill_at("ledger::record::after_commit");
    return *new_id;
}

Result<> edit(db::Connection& conn, std::string_view commitment_id, const json::Value& fields) {
    if (!fields.is_object())
        return std::unexpected(CoreError(errors::InvalidCommitmentField{"fields", "the changes must be a JSON object"}));
    std::vector<std::pair<std::string, std::string>> changes;
    for (std::string_view key : {"what", "to_whom", "due_date"}) {
        auto it = fields.find(key);
        if (it == fields.end()) continue;
        if (!it->is_string())
            return std::unexpected(CoreError(errors::InvalidCommitmentField{std::string(key), "it must be a text"}));
        const auto& value = it->get_ref<const std::string&>();
        if (is_blank(value)) return std::unexpected(CoreError(errors::MissingCommitmentField{std::string(key)}));
        if (key == "due_date") TRY(check_due_date(value));
        TRY(check_columns(commitment_rules, {{key, value}}));
        changes.emplace_back(key, value);
    }
    for (const auto& [field, value] : changes)
        if (field != "due_date") TRY(refuse_secret(conn, value, std::nullopt));
    TRY(open_status_of(conn, commitment_id));

    auto tx = TRY(db::Tx::immediate(conn));
    auto time = TRY(now(conn));
    static const std::string history =
        "INSERT INTO commitment_history (id, commitment_id, field, old_value, new_value, changed_by, changed_at) VALUES (" +
        std::string(uuid_sql()) + ", ?1, ?2, ?3, ?4, 'person', ?5)";
    for (const auto& [field, value] : changes) {
        // field is one of the three fixed column names above.
        auto stored = TRY(conn.query_value<std::optional<std::string>>("SELECT " + field + " FROM commitment WHERE id = ?1",
                                                                      commitment_id));
        std::optional<std::string> old = stored ? *stored : std::nullopt;
        if (old && *old == value) continue;
        TRY(conn.execute("UPDATE commitment SET " + field + " = ?1 WHERE id = ?2", value, commitment_id));
        TRY(conn.execute(history, commitment_id, field, old, value, time));
    }
    TRY(write_audit(conn, "edit", commitment_id, time));
    TRY(tx.commit());
    return {};
}

Result<> set_status(db::Connection& conn, std::string_view commitment_id, StatusTarget target,
                    std::string_view audit_action, std::optional<std::string> as_of) {
    TRY(open_status_of(conn, commitment_id));
    const std::string_view status = target == StatusTarget::done ? "done" : "cancelled";
    auto tx = TRY(db::Tx::immediate(conn));
    auto time = TRY(now(conn));
    TRY(conn.execute("UPDATE commitment SET status = ?1 WHERE id = ?2", status, commitment_id));
    static const std::string history =
        "INSERT INTO commitment_history (id, commitment_id, field, old_value, new_value, changed_by, changed_at) VALUES (" +
        std::string(uuid_sql()) + ", ?1, 'status', 'open', ?2, 'person', ?3)";
    TRY(conn.execute(history, commitment_id, status, time));
    if (target == StatusTarget::done && as_of) TRY(record_next_occurrence(conn, commitment_id, *as_of, time));
    TRY(write_audit(conn, audit_action, commitment_id, time));
    TRY(tx.commit());
    return {};
}

Result<> mark_done(db::Connection& conn, std::string_view commitment_id) {
    auto today = TRY(conn.query_value<std::string>("SELECT date('now','localtime')"));
    if (!today) return std::unexpected(CoreError::storage("the local date query returned no row"));
    TRY(check_due_date(*today));
    return set_status(conn, commitment_id, StatusTarget::done, "mark_done", *today);
}

Result<> set_direction(db::Connection& conn, std::string_view commitment_id, CommitmentDirection direction) {
    TRY(open_status_of(conn, commitment_id));
    auto tx = TRY(db::Tx::immediate(conn));
    auto time = TRY(now(conn));
    auto stored = TRY(conn.query_value<std::string>("SELECT direction FROM commitment WHERE id = ?1", commitment_id));
    const std::string old = stored.value_or("");
    const std::string_view wanted = name(direction);
    if (old != wanted) {
        TRY(conn.execute("UPDATE commitment SET direction = ?1 WHERE id = ?2", wanted, commitment_id));
        static const std::string history =
            "INSERT INTO commitment_history (id, commitment_id, field, old_value, new_value, changed_by, changed_at) "
            "VALUES (" + std::string(uuid_sql()) + ", ?1, 'direction', ?2, ?3, 'person', ?4)";
        TRY(conn.execute(history, commitment_id, old, wanted, time));
    }
    TRY(write_audit(conn, "set_direction", commitment_id, time));
    TRY(tx.commit());
    return {};
}

}  // namespace tolvar::ledger
