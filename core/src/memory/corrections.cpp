/*
 * Changes what a memory says by adding a version, never by overwriting the old wording. correct
 * and keep_edited_version first look for an earlier outcome of the same request, then check the
 * text, and only then write inside governed_write, where write_correction links event, old version
 * and new version. correct also opens a review when commitments rely on the wording it replaces.
 * undo_replacement is itself a correction: it passes the earlier wording back through correct, and
 * the reasons "replaced" and "undone" tell it whether there is something to undo.
 */
#include "memory/corrections.h"

#include <fmt/format.h>

#include "db/sql_ids.h"
#include "failure_injection.h"
#include "memory/profile.h"
#include "memory/provenance.h"
#include "memory/refusals.h"
#include "memory/remember.h"
#include "memory/rules.h"
#include "privacy/tier1.h"
#include "records/checks.h"
#include "startup/interrupted_operations.h"
#include "sync/peers.h"
#include "utf8.h"

namespace tolvar::memory {

namespace {

namespace io = startup::interrupted_operations;

CoreError storage(std::string detail) { return CoreError::storage(std::move(detail)); }

// Writes the correction event, retires the prior version and points the
// memory at a new 'user_correction' version; answers (correction, version).
Result<std::pair<std::string, std::string>> write_correction(db::Connection& conn, std::string_view memory_id,
                                                             std::string_view prior, std::string_view content,
                                                             std::optional<std::string_view> reason) {
    // This is SQL text and not a value: each INSERT evaluates it anew, so the event and the
    // version get ids of their own.
    const std::string id(db::uuid_v4_sql);
    // One moment for the whole correction: the prior wording retires as the
    // new one takes effect, as every device that merges the two settles it.
    const std::string now = TRY(conn.query_value<std::string>(fmt::format("SELECT {}", db::now_sql))).value_or("");
    // The event comes first because the new version stores the event's id as its origin.
    auto correction = TRY(conn.query_value<std::string>(
        "INSERT INTO correction_event (id, memory_id, prior_version_id, actor, reason, occurred_at) VALUES (" + id +
            ", ?1, ?2, 'user', ?3, ?4) RETURNING id",
        memory_id, prior, reason, now));
    // A version already retired keeps its first retirement time.
    TRY(conn.execute("UPDATE memory_version SET retired_at = ?2 WHERE id = ?1 AND retired_at IS NULL", prior, now));
    auto version = TRY(conn.query_value<std::string>(
        "INSERT INTO memory_version (id, memory_id, content, origin_kind, origin_ref, supersedes_version_id, "
        "effective_from, created_at, retired_at) VALUES (" + id + ", ?1, ?2, 'user_correction', ?3, ?4, ?5, ?5, NULL) "
        "RETURNING id",
        memory_id, content, *correction, prior, now));
    TRY(conn.execute("UPDATE memory SET current_version_id = ?1 WHERE id = ?2", *version, memory_id));
    return std::pair(*correction, *version);
}

Result<> refuse_secret(db::Connection& conn, std::string_view text, std::string_view request_id,
                       std::string_view operation) {
    auto hit = tier1::scan(text);
    if (!hit) return {};
    // Callers run this before governed_write, so the record of the refusal does not hang on a
    // write that never happens.
    TRY(record_refusal(conn, *hit, request_id, operation));
    return std::unexpected(CoreError(errors::Tier1Rejected{hit->kind}));
}

}  // namespace

// A review counts as open while its row in interrupted_operation exists; correct starts that row
// and clears it at once when no commitment is affected.
Result<std::optional<std::string>> find_open_correction_review(db::Connection& conn, std::string_view memory_id) {
    return TRY(conn.query_value<std::string>(
        "SELECT correction_event.id FROM interrupted_operation JOIN correction_event ON correction_event.id = "
        "interrupted_operation.entity_id WHERE interrupted_operation.operation_type = 'correction_review' AND "
        "correction_event.memory_id = ?1",
        memory_id));
}

// Finds open commitments that once relied on this memory but have no active or manual link to any
// of its versions. The latest link, by version first and then by creation, must be
// 'superseded-by'. A commitment never linked to the memory gives NULL in that comparison and is
// left out.
Result<std::vector<std::string>> find_unchecked_commitments(db::Connection& conn, std::string_view memory_id) {
    std::vector<std::string> out;
    TRY(conn.for_each(
        "SELECT c.id FROM commitment c WHERE c.status = 'open' AND NOT EXISTS ( SELECT 1 FROM relies_on r JOIN "
        "memory_version v ON v.id = r.memory_version_id WHERE r.commitment_id = c.id AND v.memory_id = ?1 AND r.status IN "
        "('active', 'manual')) AND (SELECT r.status FROM relies_on r JOIN memory_version v ON v.id = r.memory_version_id "
        "WHERE r.commitment_id = c.id AND v.memory_id = ?1 ORDER BY v.rowid DESC, r.created_at DESC, r.rowid DESC LIMIT 1) "
        "= 'superseded-by' ORDER BY c.id",
        [&](db::Statement& s) { out.push_back(s.text(0)); }, memory_id));
    return out;
}

Result<std::string> correct(db::Connection& conn, std::string_view memory_id, std::string_view content, MemoryKind kind,
                            std::string_view effective_from, std::optional<std::string_view> reason,
                            std::string_view request_id) {
    (void)effective_from;
    // A repeated request answers as it did the first time, with the version written then or the
    // same refusal, and writes nothing new.
    if (auto earlier = TRY(lookup_request_outcome(conn, request_id, "correct"))) {
        if (earlier->refused_class) return std::unexpected(CoreError(errors::Tier1Rejected{*earlier->refused_class}));
        return *earlier->result_id;
    }
    if (utf8::trim(content).empty()) return std::unexpected(CoreError(errors::EmptyContent{}));
    TRY(check_typed(content, reason));
    TRY(refuse_secret(conn, content, request_id, "correct"));
    // A blank reason is stored as none, so it is dropped before the scan and the insert.
    if (reason && utf8::trim(*reason).empty()) reason.reset();
    if (reason) TRY(refuse_secret(conn, *reason, request_id, "correct"));

    const std::string id(memory_id);
    return governed_write(conn, {"", "memory::correct::after_commit"}, [&](db::Connection& c) -> Result<std::string> {
        std::optional<std::pair<std::string, std::optional<std::string>>> memory;
        // Read inside the transaction, so the version taken as prior is the one this write
        // replaces.
        TRY(c.for_each("SELECT kind, current_version_id FROM memory WHERE id = ?1 AND status = 'active'",
                       [&](db::Statement& s) { memory = std::pair(s.text(0), s.optional_text(1)); }, memory_id));
        if (!memory || !memory->second) return std::unexpected(CoreError(errors::UnknownMemory{id}));
        const std::string prior = *memory->second;
        if (memory->first != json_name(kind)) {
            // A kind that can be read is reported as a mismatch with the caller's; one that cannot
            // be read points at the stored data and becomes a storage error.
            if (auto stored = kind_from_text(memory->first))
                return std::unexpected(CoreError(errors::MemoryKindMismatch{id, *stored}));
            return std::unexpected(
                storage("memory " + id + " has an unrecognised stored kind " + utf8::debug_quoted(memory->first)));
        }
        // One review at a time for each memory: a second correction is refused until the first
        // review's row is gone.
        if (auto open = TRY(find_open_correction_review(c, memory_id)))
            return std::unexpected(CoreError(errors::OpenCorrectionReview{id, *open}));

        auto [correction, version] = TRY(write_correction(c, memory_id, prior, content, reason));
        TRY(write_audit_event(c, "correct", "memory", memory_id));
        TRY(profile::rebuild(c));
        auto review = TRY(io::start(c, io::OperationType::correction_review, correction, "saved"));
        // Commitments are looked up by the replaced version, since the new one was only just
        // written and their links still name the old.
        auto affected = TRY(relies_on(c, prior));
        for (const auto& commitment : affected)
            TRY(c.execute("INSERT INTO correction_affected_commitment (correction_id, commitment_id) VALUES (?1, ?2)",
                          correction, commitment));
        // These are listed with the correction but do not keep the review open; only the affected
        // ones do.
        for (const auto& commitment : TRY(find_unchecked_commitments(c, memory_id)))
            TRY(c.execute("INSERT INTO correction_unchecked_commitment (correction_id, commitment_id, cause) VALUES (?1, "
                          "?2, 'earlier_version_kept')",
                          correction, commitment));
        if (affected.empty()) TRY(io::clear(c, review));
        // Stored in the same transaction as the version, so a retry finds either both or neither.
        TRY(write_request_success(c, request_id, "correct", version));
        return version;
    });
}

Result<MemoryOutcome> keep_edited_version(db::Connection& conn, std::string_view memory_id, std::string_view text,
                                          std::string_view request_id) {
    if (auto earlier = TRY(lookup_request_outcome(conn, request_id, "keep_edited_version"))) {
        if (earlier->refused_class) return std::unexpected(CoreError(errors::Tier1Rejected{*earlier->refused_class}));
        // Only the version id was stored with the request, so the memory it belongs to is looked
        // up again.
        auto owner = TRY(conn.query_value<std::string>("SELECT memory_id FROM memory_version WHERE id = ?1", *earlier->result_id));
        if (!owner) return std::unexpected(storage("version " + *earlier->result_id + " names no memory"));
        auto reason = TRY(current_correction_reason(conn, *owner));
        // Computed from the present state: if the replacement has since been undone, the reason is
        // no longer "replaced" and a retry answers false here.
        return MemoryOutcome{*owner, reason && *reason == std::optional<std::string>("replaced"), false};
    }
    // An uncertain reply is treated like an empty one, as it holds no wording to keep.
    if (utf8::trim(text).empty() || is_uncertain_reply(text)) return std::unexpected(CoreError(errors::EmptyContent{}));
    TRY(check_typed(text));
    TRY(refuse_secret(conn, text, request_id, "keep_edited_version"));

    const std::string id(memory_id);
    return governed_write(conn, {}, [&](db::Connection& c) -> Result<MemoryOutcome> {
        if (!TRY(c.query_value<std::int64_t>("SELECT 1 FROM memory WHERE id = ?1 AND status = 'active'", memory_id)))
            return std::unexpected(CoreError(errors::UnknownMemory{id}));
        // A duplicate writes nothing; the empty transaction commits as nothing.
        if (auto same = TRY(find_duplicate(c, text))) return MemoryOutcome{same->memory_id, false, true};
        auto prior = TRY(c.query_value<std::optional<std::string>>("SELECT current_version_id FROM memory WHERE id = ?1",
                                                                   memory_id));
        // The outer optional is empty when there is no row, the inner one when the column is null.
        if (!prior || !*prior) return std::unexpected(storage("memory " + id + " holds no current wording"));
        // The reason is fixed to "replaced" because undo_replacement accepts no other as something
        // it can reverse.
        auto [correction, version] = TRY(write_correction(c, memory_id, **prior, text, std::string_view("replaced")));
        TRY(write_audit_event(c, "keep_edited_version", "memory", memory_id));
        TRY(write_request_success(c, request_id, "keep_edited_version", version));
        TRY(profile::rebuild(c));
        return MemoryOutcome{id, true, false};
    });
}

Result<std::string> undo_replacement(db::Connection& conn, std::string_view memory_id) {
    const std::string id(memory_id);
    std::optional<std::tuple<std::string, std::optional<std::string>, std::string, std::string>> current;
    TRY(conn.for_each(
        "SELECT mv.id, mv.supersedes_version_id, m.kind, mv.origin_kind FROM memory m JOIN memory_version mv ON mv.id = "
        "m.current_version_id WHERE m.id = ?1 AND m.status = 'active'",
        [&](db::Statement& s) { current = std::tuple(s.text(0), s.optional_text(1), s.text(2), s.text(3)); }, memory_id));
    if (!current) return std::unexpected(CoreError(errors::UnknownMemory{id}));
    auto& [version, superseded, kind_text, origin_kind] = *current;
    const auto none = [&](std::string why) { return std::unexpected(CoreError(errors::NoEarlierWording{id, std::move(why)})); };
    // A peer's wording this device refused, or never took, is not here: a
    // correction whose chain starts at it (the wording it replaced not held)
    // or that names it; the correction itself may wait for it, so this is
    // asked before its reason.
    if (!superseded) return none(origin_kind == "user_correction" ? "not_here" : "not_replaced");
    auto earlier = TRY(conn.query_value<std::optional<std::string>>("SELECT content FROM memory_version WHERE id = ?1",
                                                                    *superseded));
    if (!earlier || !*earlier) return none("not_here");
    auto reason = TRY(current_correction_reason(conn, memory_id));
    auto reason_text = reason && *reason ? **reason : std::string();
    // Undo goes back one step only. Its own correction carries the reason "undone", so a second
    // call stops here and does not bring the replaced wording back.
    if (reason_text == "undone") return none("undone");
    if (reason_text != "replaced") return none("not_replaced");
    auto kind = kind_from_text(kind_text);
    if (!kind) return std::unexpected(storage("memory " + id + " holds no kind"));
    // Going through correct applies the same checks as any correction, so an open review blocks an
    // undo too. The request id is built from the version being undone: asking twice for the same
    // undo shares one id, while a later replacement gets a new one.
    TRY(correct(conn, memory_id, **earlier, *kind, "", std::string_view("undone"), "undo-" + id + "-" + version));
    return id;
}

}  // namespace tolvar::memory
