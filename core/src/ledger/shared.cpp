/*
 * Holds the shared steps for reading and writing commitments: turning a record into JSON, stamping
 * times, writing audit rows, remembering the outcome of a request, following merges and checking
 * dates. Apart from record_refusal, which opens and commits its own transaction, the routines that
 * write run straight on the caller's connection, so the caller decides what is kept together. A
 * typical write takes one time from now() and passes that text to write_audit and save_success.
 * What save_success or record_refusal stores under an operation and request id is what
 * prior_outcome later gives back.
 */
#include "ledger/shared.h"

#include <algorithm>
#include <vector>

#include "db/sql_ids.h"
#include "db/tx.h"
#include "memory/records.h"
#include "memory/refusals.h"
#include "sync/peers.h"
#include "utf8.h"

namespace tolvar::ledger {

std::string_view name(CommitmentDirection direction) {
    return direction == CommitmentDirection::owed_to_me ? "owed_to_me" : "i_owe";
}

CommitmentDirection direction_from(std::string_view text) {
    return text == "owed_to_me" ? CommitmentDirection::owed_to_me : CommitmentDirection::i_owe;
}

// Takes the record by value, so the moves below empty only this copy; a caller that is done with
// its record can move it in and avoid copying the texts.
json::Value to_json(Commitment c) {
    // Eight distinct keys: appended in order, without a search per key, and
    // the texts moved rather than copied (a due list holds thousands).
    json::Value out = json::Value::object();
    auto& members = out.get_ref<json::Value::object_t&>();
    members.reserve(8);
    members.emplace_back("commitment_id", std::move(c.commitment_id));
    members.emplace_back("what", std::move(c.what));
    members.emplace_back("to_whom", std::move(c.to_whom));
    members.emplace_back("due_date", std::move(c.due_date));
    members.emplace_back("status", std::move(c.status));
    members.emplace_back("note", json::or_null(c.note));
    members.emplace_back("direction", name(c.direction));
    members.emplace_back("repeat", json::or_null(c.repeat));
    return out;
}

// Writes the keys one by one without building a JSON value first. The keys and their order repeat
// those of to_json, so a field added to one has to be added to the other.
void write_json(json::TextWriter& out, const Commitment& c) {
    // An absent note or repeat is written as null, never left out, so the record has the same
    // eight keys each time.
    auto optional = [&](const std::optional<std::string>& text) -> json::TextWriter& {
        return text ? out.string(*text) : out.null();
    };
    out.begin_object();
    out.member("commitment_id", c.commitment_id);
    out.member("what", c.what);
    out.member("to_whom", c.to_whom);
    out.member("due_date", c.due_date);
    out.member("status", c.status);
    out.key("note");
    optional(c.note);
    out.member("direction", name(c.direction));
    out.key("repeat");
    optional(c.repeat);
    out.end_object();
}

std::string_view uuid_sql() { return db::uuid_v4_sql; }

bool is_blank(std::string_view text) { return utf8::trim(text).empty(); }

// Gives UTC text with milliseconds, such as 2031-04-05T06:07:08.123Z. The fixed width makes plain
// text order the same as time order. A second call may give a later time, which is why callers
// pass the first result along.
Result<std::string> now(db::Connection& conn) {
    auto time = TRY(conn.query_value<std::string>("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now')"));
    if (!time) return std::unexpected(CoreError::storage("the clock query returned no row"));
    return *time;
}

// An id with no row gives an empty optional, not an error, so the caller chooses what a missing
// commitment means.
Result<std::optional<std::string>> status_of(db::Connection& conn, std::string_view commitment_id) {
    return TRY(conn.query_value<std::string>("SELECT status FROM commitment WHERE id = ?1", commitment_id));
}

// The actor is fixed to 'user' and the entity type to 'commitment'; move_kept_rows picks its audit
// rows by that same type. No transaction is opened here, so the row stands or falls with the
// change it describes if the caller holds one.
Result<> write_audit(db::Connection& conn, std::string_view action, std::string_view commitment_id,
                     std::string_view time) {
    static const std::string sql = "INSERT INTO audit_event (id, actor, action, entity_type, entity_id, occurred_at) VALUES (" +
                                   std::string(db::uuid_v4_sql) + ", 'user', ?1, 'commitment', ?2, ?3)";
    TRY(conn.execute(sql, action, commitment_id, time));
    return {};
}

Result<std::optional<PriorOutcome>> prior_outcome(db::Connection& conn, std::string_view operation,
                                                  std::string_view request_id) {
    auto earlier = TRY(memory::lookup_request_outcome(conn, request_id, operation));
    if (!earlier) return std::optional<PriorOutcome>{};
    // A stored result id wins. Without one the row is taken as a refusal and its class is read
    // unchecked, so the lookup has to give one or the other.
    if (earlier->result_id) return std::optional<PriorOutcome>(*earlier->result_id);
    return std::optional<PriorOutcome>(*earlier->refused_class);
}

Result<> save_success(db::Connection& conn, std::string_view operation, std::string_view request_id,
                      std::string_view result_id, std::string_view time) {
    TRY(conn.execute("INSERT INTO request_outcome (request_id, operation, outcome, result_id, reject_class, created_at) "
                     "VALUES (?1, ?2, 'success', ?3, NULL, ?4)",
                     request_id, operation, result_id, time));
    return {};
}

// Call this before opening the transaction of the write being refused, as approve does: the record
// has to outlast a write that never happens.
Result<> record_refusal(db::Connection& conn, const tier1::Finding& hit,
                        std::optional<std::pair<std::string_view, std::string_view>> replay) {
    auto tx = TRY(db::Tx::immediate(conn));
    auto time = TRY(now(conn));
    static const std::string sql = "INSERT INTO rejection_record (id, source_document_id, detector, reject_class, occurred_at) VALUES (" +
                                   std::string(db::uuid_v4_sql) + ", NULL, ?1, ?2, ?3)";
    TRY(conn.execute(sql, hit.detector, json_name(hit.kind), time));
    // The pair is (operation, request id), while the row starts with the request id; hence second
    // is bound before first. Both are string views, so the compiler would not notice a swap.
    if (replay)
        TRY(conn.execute("INSERT INTO request_outcome (request_id, operation, outcome, result_id, reject_class, created_at) "
                         "VALUES (?1, ?2, 'tier1_rejected', NULL, ?3, ?4)",
                         replay->second, replay->first, json_name(hit.kind), time));
    return tx.commit();
}

Result<std::string> standing_commitment(db::Connection& conn, std::string id) {
    std::vector<std::string> seen;
    // With A merged into B and B into C, a start at A returns C, whose merged_into is null. If B
    // points back to A, the start at A stops at B, because A is already in `seen`. An id without a
    // row is returned unchanged.
    for (;;) {
        seen.push_back(id);
        auto next = TRY(conn.query_value<std::optional<std::string>>("SELECT merged_into FROM commitment WHERE id = ?1", id));
        if (!next || !*next || std::ranges::find(seen, **next) != seen.end()) return id;
        id = std::move(**next);
    }
}

Result<> move_kept_rows(db::Connection& conn, std::string_view from, std::string_view to) {
    // Without this return, equal ids would lose their unchecked-correction rows: the DELETE below
    // would remove the very rows the INSERT meant to keep.
    if (from == to) return {};
    TRY(conn.execute("UPDATE audit_event SET entity_id = ?2 WHERE entity_type = 'commitment' AND entity_id = ?1", from, to));
    // Copied and then deleted, because `to` may already hold a row for the same correction. Where
    // the two conflict, the row of `to` stays and the one of `from` goes with the DELETE.
    TRY(conn.execute("INSERT OR IGNORE INTO correction_unchecked_commitment (correction_id, commitment_id, cause) "
                     "SELECT correction_id, ?2, cause FROM correction_unchecked_commitment WHERE commitment_id = ?1",
                     from, to));
    TRY(conn.execute("DELETE FROM correction_unchecked_commitment WHERE commitment_id = ?1", from));
    // A commitment's id is a UUID of its own: no other kind's result holds it.
    TRY(conn.execute("UPDATE request_outcome SET result_id = ?2 WHERE result_id = ?1", from, to));
    return {};
}

// Supplies the current wall time to the shared check and turns its column and reason into an
// InvalidCommitmentField error.
Result<> check_columns(const records::Table& table, records::Fields fields) {
    return records::check(table, fields, sync::wall_now_ms(), [](std::string_view column, std::string reason) {
        return CoreError(errors::InvalidCommitmentField{std::string(column), std::move(reason)});
    });
}

// True only if the version is not retired, its memory is active, and that memory names it as the
// current one. An unknown id gives false, not an error.
Result<bool> is_current_version(db::Connection& conn, std::string_view version_id) {
    auto row = TRY(conn.query_value<std::int64_t>(
        "SELECT 1 FROM memory_version mv JOIN memory m ON m.id = mv.memory_id WHERE mv.id = ?1 AND m.status = "
        "'active' AND m.current_version_id = mv.id AND mv.retired_at IS NULL",
        version_id));
    return row.has_value();
}

Result<> check_due_date(std::string_view text) {
    auto refuse = [&] { return std::unexpected(CoreError(errors::InvalidDueDate{std::string(text)})); };
    // The length is counted in bytes, so the fixed positions below exist. Any byte of a non-ASCII
    // character then fails the digit test.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return refuse();
    for (std::size_t i = 0; i < 10; ++i)
        if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9')) return refuse();
    // Reads n digits from position `at`. The loop above has proved them digits, and four at most
    // cannot overflow an int.
    auto number = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    if (month < 1 || month > 12 || day < 1) return refuse();
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 divides by 400 and is a leap year; 1900 divides by 100 but not by 400 and is not, so
    // 1900-02-29 is refused while 2000-02-29 passes.
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    // The month was checked to be 1 to 12 above, so month - 1 stays inside the table.
    const int length = month == 2 && leap ? 29 : lengths[month - 1];
    if (day > length) return refuse();
    return {};
}

}  // namespace tolvar::ledger
