// memory::records: the vocabulary of a remembered item and the helpers that
// every governed memory write shares (audit rows, request replay, the
// immediate transaction with its kill points).
//
// One rule: a governed write is one "BEGIN IMMEDIATE" transaction that
// writes exactly one audit row (ids only, never content) and rolls back on
// any error; webhooks and other lasting effects run only after the commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core_error.h"
#include "db/sqlite.h"
#include "db/tx.h"
#include "failure_injection.h"
#include "json.h"

namespace tolvar::memory {

// "preference", "assertion", "sourced_fact"; nothing for any other text.
std::optional<MemoryKind> kind_from_text(std::string_view text);
json::Value to_json(MemoryKind kind);
// The string, or a map whose one member names the kind with a null value.
json::Parsed<MemoryKind> read_memory_kind(const json::Value& value);

// The stored class key of a secret refusal, and back.
std::optional<SensitiveKind> class_from_key(std::string_view key);

// The result of a write that names a memory.
struct MemoryOutcome {
    std::string memory_id;
    bool replaced = false;
    bool already = false;
    friend bool operator==(const MemoryOutcome&, const MemoryOutcome&) = default;
};
json::Value to_json(const MemoryOutcome& outcome);

// A stored time (the form "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')" makes), or
// InvalidDueDate carrying the text. The day is not checked against its month.
Result<std::string> check_timestamp(std::string_view text);
// "start:end", two unsigned 64-bit decimals; nothing for any other text.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_span(std::string_view text);

// 64 lower-case hex digits of the SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// One audit row, actor 'user', in the caller's transaction.
Result<> write_audit_event(db::Connection& conn, std::string_view action, std::string_view entity_type,
                           std::string_view entity_id);

// What an earlier call with the same request id and operation answered.
struct EarlierOutcome {
    std::optional<std::string> result_id;       // an earlier success
    std::optional<SensitiveKind> refused_class;  // an earlier secret refusal
};
// Nothing when the request is new; a stored class that is no known key is a
// StorageFailure, never read as absent. Opens no transaction.
Result<std::optional<EarlierOutcome>> lookup_request_outcome(db::Connection& conn, std::string_view request_id,
                                                             std::string_view operation);
Result<> write_request_success(db::Connection& conn, std::string_view request_id, std::string_view operation,
                               std::string_view result_id);

// The reason of the correction that made the memory's current wording:
// nothing when the memory is not active or its current version supersedes
// nothing; an empty optional inside when there is no reason.
Result<std::optional<std::optional<std::string>>> current_correction_reason(db::Connection& conn,
                                                                            std::string_view memory_id);
// The oldest 'extraction' version that came from the candidate.
Result<std::optional<std::string>> version_from_candidate(db::Connection& conn, std::string_view candidate_id);

// Kill points around the commit of a governed write; an empty name is none.
struct CommitPoints {
    std::string_view before_commit;
    std::string_view after_commit;
};

// Runs body inside one "BEGIN IMMEDIATE" transaction and commits it; any
// error of the body rolls everything back and is returned unchanged.
template <class F>
auto governed_write(db::Connection& conn, CommitPoints points, F&& body) -> std::invoke_result_t<F, db::Connection&> {
    using R = std::invoke_result_t<F, db::Connection&>;
    auto tx = db::Tx::immediate(conn);
    if (!tx) return std::unexpected(tx.error());
    auto value = body(conn);
    if (!value) return value;  // the Tx rolls back as it goes
    if (!points.before_commit.empty()) failure_injection::kill_at(points.before_commit);
    if (auto c = tx->commit(); !c) return R(std::unexpected(c.error()));
    if (!points.after_commit.empty()) failure_injection::kill_at(points.after_commit);
    return value;
}

}  // namespace tolvar::memory
