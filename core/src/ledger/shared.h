// The shared routines of the personal ledger and the commitment record the
// front end receives: the one time of a write, status lookup, audit rows,
// request-id replay and refusal records, link-target and due-date checks.
//
// One rule: every write takes all its times from one call of now(), so the
// rows of one transaction carry the same time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"
#include "privacy/tier1.h"
#include "records/checks.h"

namespace tolvar::ledger {

enum class CommitmentDirection : std::uint8_t { i_owe, owed_to_me };
std::string_view name(CommitmentDirection direction);
// Anything but "owed_to_me" reads as i_owe.
CommitmentDirection direction_from(std::string_view text);

struct Commitment {
    std::string commitment_id;
    std::string what;
    std::string to_whom;
    std::string due_date;
    std::string status;
    std::optional<std::string> note;
    CommitmentDirection direction = CommitmentDirection::i_owe;
    std::optional<std::string> repeat;
};
// The eight snake_case keys in their fixed order.
json::Value to_json(Commitment commitment);
// The same record written straight into text.
void write_json(json::TextWriter& out, const Commitment& commitment);

// An earlier outcome of (operation, request id): its result id, or the kind
// it was refused for.
using PriorOutcome = std::variant<std::string, SensitiveKind>;

Result<std::string> now(db::Connection& conn);
Result<std::optional<std::string>> status_of(db::Connection& conn, std::string_view commitment_id);
Result<> write_audit(db::Connection& conn, std::string_view action, std::string_view commitment_id,
                     std::string_view time);
Result<std::optional<PriorOutcome>> prior_outcome(db::Connection& conn, std::string_view operation,
                                                  std::string_view request_id);
Result<> save_success(db::Connection& conn, std::string_view operation, std::string_view request_id,
                      std::string_view result_id, std::string_view time);
// Commits the refusal record (and the replay row when a pair is given) in a
// transaction of its own, before the caller returns the refusal.
Result<> record_refusal(db::Connection& conn, const tier1::Finding& hit,
                        std::optional<std::pair<std::string_view, std::string_view>> replay);
Result<bool> is_current_version(db::Connection& conn, std::string_view version_id);
// The rows this device keeps of its own that name commitment `from` (what
// was done to it, what a correction could not check of it, the answer a
// repeated request gives) name `to` instead, the commitment `from` gave way
// to: a later change, forget or review of `to` finds them as it finds `to`'s
// own. A forget's receipt stays on the id it forgot: on `to` it would make a
// live commitment read as forgotten on this device alone.
Result<> move_kept_rows(db::Connection& conn, std::string_view from, std::string_view to);
// The commitment that stands for `id`: itself, or the one it gave way to
// (merged_into), and so on while those gave way in turn, as sync settles
// them; a chain that comes back on itself stops where it would repeat.
Result<std::string> standing_commitment(db::Connection& conn, std::string id);
// The record's columns through the one check every writer of `table` uses,
// a refusal named by its field.
Result<> check_columns(const records::Table& table, records::Fields fields);

// "YYYY-MM-DD", a real calendar date, years 0000 to 9999.
Result<> check_due_date(std::string_view text);

// Blank: nothing left after Unicode white space is trimmed at both ends.
bool is_blank(std::string_view text);
// The SQL fragment of a new random UUID v4.
std::string_view uuid_sql();

}  // namespace tolvar::ledger
