/*
 * Takes the words out of a memory, document, commitment or candidate and leaves its emptied row
 * behind with a deletion record. forget runs forget_purge and then the cleanup. forget_purge opens
 * or resumes a registry row under the database lock, waits without the lock for readers of the
 * affected ids, then takes the lock again for commit_forget, which checks the target once more and
 * purges it in one transaction. The registry step moves from "previewed" to "removed" inside that
 * transaction, so a Forget that was cut short knows whether to purge or only to clean up. The
 * purge helpers open no transaction of their own and rely on their caller's.
 */
#include "memory/forget.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "barrier.h"
#include "db/tx.h"
#include "failure_injection.h"
#include "ledger/shared.h"
#include "memory/answer_redaction.h"
#include "memory/candidates.h"
#include "memory/document_search.h"
#include "memory/documents.h"
#include "memory/forget_cleanup.h"
#include "memory/profile.h"
#include "db/sql_ids.h"
#include "memory/records.h"
#include "memory/rules.h"
#include "people/people.h"
#include "startup/interrupted_operations.h"
#include "sync/kept_stamps.h"

namespace tolvar::memory {

namespace {

namespace registry = startup::interrupted_operations;

// The order must match the values of EntityKind: text_of indexes by the enum, and the readers cast
// an index back to it. These texts are also stored as entity_type and form part of the registry
// key, so a changed name would no longer find earlier deletion records or open Forgets.
constexpr std::array<std::string_view, 4> kind_names{"memory", "source_document", "commitment", "candidate"};

// Serves both a row that never existed and one already forgotten, so the error does not tell the
// two apart.
CoreError not_found(EntityKind kind, std::string_view id) {
    const std::string text(id);
    switch (kind) {
        case EntityKind::memory: return errors::UnknownMemory{text};
        case EntityKind::source_document: return errors::UnknownDocument{text};
        case EntityKind::commitment: return errors::UnknownCommitment{text};
        case EntityKind::candidate: break;
    }
    return errors::UnknownCandidate{text};
}

// A document whose origin begins with none of the said origins: a file.
const std::string& not_a_file_sql() {
    // A prefix such as ab: adds substr(sd.origin, 1, 3) <> 'ab:', and the clauses are joined by
    // AND. The prefixes are pasted in unquoted, so none may hold a single quote, and they must be
    // ASCII, since size() counts bytes and substr counts characters. The query around it must name
    // source_document as sd.
    static const std::string sql = [] {
        std::string out;
        for (auto said : said_origin_prefixes)
            out += fmt::format("{}substr(sd.origin, 1, {}) <> '{}'", out.empty() ? "" : " AND ", said.size(), said);
        return out;
    }();
    return sql;
}

// One version extracted from the document is enough to list a memory, even when its other versions
// came from elsewhere. Deleted memories are left out, so purging the document neither purges nor
// audits them a second time.
constexpr std::string_view document_memories_sql =
    "SELECT DISTINCT mv.memory_id FROM memory_version mv JOIN candidate c ON c.id = mv.origin_ref JOIN memory m ON "
    "m.id = mv.memory_id WHERE mv.origin_kind = 'extraction' AND c.source_document_id = ?1 AND m.status != "
    "'deleted' ORDER BY mv.memory_id";

// Stops at the first failure and leaves the statements already run to the caller's transaction.
// The id is bound as ?1 in each statement.
Result<> run_each(db::Connection& conn, std::span<const std::string_view> statements, std::string_view id) {
    for (auto sql : statements) TRY(conn.execute(sql, id));
    return {};
}

// The proposals a memory's versions came from, and those they were
// released from, lose their words.
Result<> clear_memory_proposals(db::Connection& conn, std::string_view memory_id) {
    // The test for words still present keeps rows that are already empty from being written again,
    // so a second call for the same memory changes nothing.
    TRY(conn.execute(
        "UPDATE candidate SET proposed_content = NULL, accepted_content = NULL WHERE (proposed_content IS NOT NULL OR "
        "accepted_content IS NOT NULL) AND (id IN (SELECT origin_ref FROM memory_version WHERE memory_id = ?1 AND "
        "origin_kind = 'extraction') OR id IN (SELECT c.released_from_candidate_id FROM candidate c JOIN "
        "memory_version mv ON mv.origin_ref = c.id WHERE mv.memory_id = ?1 AND mv.origin_kind = 'extraction'))",
        memory_id));
    return {};
}

Result<> purge_memory(db::Connection& conn, std::string_view memory_id) {
    // Only links still active or manual are retired; the others keep the status and time they were
    // retired with. The string is static because the array below holds a view of it.
    static const std::string relies = "UPDATE relies_on SET status = 'target-deleted', retired_at = " +
                                      std::string(db::now_sql) +
                                      " WHERE status IN ('active', 'manual') AND memory_version_id IN (SELECT id FROM "
                                      "memory_version WHERE memory_id = ?1)";
    TRY(clear_memory_proposals(conn, memory_id));
    // The version and correction rows stay and lose only their words. The other statements find
    // their rows through those ids, so deleting them here would leave derived artefacts, refusals
    // and open reviews behind. The last statement keeps the record that something was sent but not
    // what: the row with rowid 42 becomes forgotten-42, which differs from row to row.
    const std::array<std::string_view, 11> statements{
        "UPDATE memory_version SET content = NULL WHERE memory_id = ?1",
        "UPDATE correction_event SET reason = NULL WHERE memory_id = ?1",
        "DELETE FROM correction_unchecked_commitment WHERE correction_id IN (SELECT id FROM correction_event WHERE "
        "memory_id = ?1)",
        "DELETE FROM derived_artefact WHERE derived_from_version_id IN (SELECT id FROM memory_version WHERE memory_id "
        "= ?1)",
        relies,
        "DELETE FROM interrupted_operation WHERE operation_type = 'correction_review' AND entity_id IN (SELECT id FROM "
        "correction_event WHERE memory_id = ?1)",
        "DELETE FROM memory_usage WHERE memory_id = ?1",
        "DELETE FROM memory_vector WHERE memory_id = ?1",
        "DELETE FROM embedding_refusal WHERE version_id IN (SELECT id FROM memory_version WHERE memory_id = ?1)",
        "UPDATE memory SET status = 'deleted' WHERE id = ?1",
        "UPDATE cloud_send_memory SET memory_id = 'forgotten-' || rowid, version_id = '', hash = '' WHERE memory_id = "
        "?1",
    };
    return run_each(conn, statements, memory_id);
}

}  // namespace

// Empties a document and marks it deleted, keeping the row so that candidates and deletion records
// can still point to it. Callers that need the memories of the document must look them up and
// purge them first, as purge does.
Result<> retire_document(db::Connection& conn, std::string_view document_id) {
    TRY(document_search::delete_document_passages(conn, document_id));
    TRY(conn.execute("UPDATE candidate SET proposed_content = NULL, accepted_content = NULL WHERE source_document_id "
                     "= ?1",
                     document_id));
    // Both old values are read before the update, because the replacements are made from them and
    // the update overwrites them. A missing row or a NULL column is passed on as empty text.
    const auto hash = TRY(conn.query_value<std::string>("SELECT content_hash FROM source_document WHERE id = ?1",
                                                        document_id));
    const auto origin = TRY(conn.query_value<std::string>("SELECT origin FROM source_document WHERE id = ?1",
                                                          document_id));
    TRY(conn.execute("UPDATE source_document SET state = 'deleted', content_hash = ?2, origin = ?3 WHERE id = ?1",
                     document_id, retired_document_value("content_hash", hash.value_or("")),
                     retired_document_value("origin", origin.value_or(""))));
    // With the document emptied there is nothing left to extract, so an open run for it must not
    // stay in the registry.
    TRY(conn.execute("DELETE FROM interrupted_operation WHERE operation_type = 'extraction_run' AND entity_id = ?1",
                     document_id));
    return {};
}

namespace {

// The chat, photo, typed or brought documents behind a forgotten memory that
// nothing else still comes from: no pending candidate and no live memory.
// A proposal the memory itself was linked to (the reading of an entry typed
// just before) is its own, and keeps nothing.
Result<std::vector<std::string>> orphaned_said_documents(db::Connection& conn, std::string_view memory_id) {
    // NOT around the file test means that the origin begins with at least one said prefix. If one
    // chat gave memory A and memory B, forgetting A keeps the chat, because B is live and comes
    // from it; forgetting B afterwards finds no live memory and returns the chat. A pending
    // candidate that is not the memory's own keeps it as well.
    return query_ids(conn,
                     "SELECT DISTINCT sd.id FROM candidate c JOIN memory_version mv ON mv.origin_ref = c.id JOIN "
                     "source_document sd ON sd.id = c.source_document_id WHERE mv.memory_id = ?1 AND mv.origin_kind = "
                     "'extraction' AND sd.state != 'deleted' AND NOT (" + not_a_file_sql() +
                         ") AND NOT EXISTS (SELECT 1 FROM candidate p WHERE p.source_document_id = sd.id AND p.state = "
                         "'pending' AND p.id NOT IN (" + std::string(own_candidates_sql) +
                         ")) AND NOT EXISTS (SELECT 1 FROM candidate o JOIN memory_version ov ON ov.origin_ref "
                         "= o.id AND ov.origin_kind = 'extraction' JOIN memory om ON om.id = ov.memory_id WHERE "
                         "o.source_document_id = sd.id AND om.status != 'deleted') ORDER BY sd.id",
                     memory_id);
}

Result<> purge_commitment(db::Connection& conn, std::string_view commitment_id) {
    // Here the link ends as removed-by-person, where a forgotten memory ends it as target-deleted.
    // Links retired before keep their status and time.
    static const std::string relies = "UPDATE relies_on SET status = 'removed-by-person', retired_at = " +
                                      std::string(db::now_sql) +
                                      " WHERE commitment_id = ?1 AND status IN ('active', 'manual')";
    // The approval that made the commitment is decided again now: where a
    // copy of that suggestion approved on another device meets this one, the
    // later decision stands and names the forgotten commitment, and the
    // other's commitment gives way, so the promise comes back nowhere.
    const std::array<std::string_view, 4> statements{
        "UPDATE commitment SET what = NULL, to_whom = NULL, due_date = NULL, note = NULL, repeat = NULL, status = "
        "'deleted' WHERE id = ?1",
        "UPDATE commitment_history SET old_value = NULL, new_value = NULL WHERE commitment_id = ?1",
        relies,
        "UPDATE commitment_suggestion SET state = state WHERE commitment_id = ?1 AND state = 'approved'",
    };
    return run_each(conn, statements, commitment_id);
}

// Runs inside the transaction of commit_forget. Audit events are written here only for what goes
// along with the target; commit_forget writes the one for the target itself.
Result<> purge(db::Connection& conn, EntityKind kind, std::string_view id) {
    switch (kind) {
        case EntityKind::memory: {
            // This must come first: it sets the memory to deleted, and while the memory was live
            // it would count as a reason to keep its own source documents.
            TRY(purge_memory(conn, id));
            return forget_memory_sources(conn, id);
        }
        case EntityKind::source_document: {
            // The ids are all collected before the first purge, since purging changes the status
            // that this query filters on.
            for (const auto& memory : TRY(query_ids(conn, document_memories_sql, id))) {
                TRY(purge_memory(conn, memory));
                TRY(write_audit_event(conn, "forget", "memory", memory));
            }
            return retire_document(conn, id);
        }
        case EntityKind::commitment: {
            // The list leaves out the commitment itself, which is purged on its own below and
            // audited by commit_forget, so it does not get two audit events.
            auto members = TRY(live_series_members(conn, id));
            TRY(purge_commitment(conn, id));
            for (const auto& member : members) {
                TRY(purge_commitment(conn, member));
                TRY(write_audit_event(conn, "forget", "commitment", member));
            }
            // Left until the whole series has lost its to_whom, so names that only these
            // commitments used are judged by what remains.
            return people::drop_stale_aliases(conn);
        }
        case EntityKind::candidate: return purge_candidate(conn, id);
    }
    return {};
}

}  // namespace

Result<> release_given_way_source(db::Connection& conn, std::string_view candidate_id) {
    // While a version still points to the candidate its words are in use and nothing is touched.
    // The status of the memory is not asked, so a version of a deleted memory stops the release
    // too.
    if (TRY(conn.query_value<std::int64_t>(
            "SELECT 1 FROM memory_version WHERE origin_kind = 'extraction' AND origin_ref = ?1 LIMIT 1", candidate_id)))
        return {};
    TRY(conn.execute("UPDATE candidate SET proposed_content = NULL, accepted_content = NULL WHERE id = ?1 AND "
                     "(proposed_content IS NOT NULL OR accepted_content IS NOT NULL)",
                     candidate_id));
    // The same test as in orphaned_said_documents, but starting from a candidate that no version
    // points to. Its own pending state does not keep the document (p.id != ?1); another pending
    // candidate or a live memory does. Files are never picked.
    auto document = TRY(conn.query_value<std::string>(
        "SELECT sd.id FROM candidate c JOIN source_document sd ON sd.id = c.source_document_id WHERE c.id = ?1 AND "
        "sd.state != 'deleted' AND NOT (" + not_a_file_sql() +
            ") AND NOT EXISTS (SELECT 1 FROM candidate p WHERE p.source_document_id = sd.id AND p.id != ?1 AND "
            "p.state = 'pending') AND NOT EXISTS (SELECT 1 FROM candidate o JOIN memory_version ov ON ov.origin_ref = "
            "o.id AND ov.origin_kind = 'extraction' JOIN memory om ON om.id = ov.memory_id WHERE o.source_document_id "
            "= sd.id AND om.status != 'deleted')",
        candidate_id));
    if (document) TRY(retire_document(conn, *document));
    return {};
}

// Expects the memory to be marked deleted already. After purge_memory the first call finds nothing
// left to clear; it does the work for a caller that comes here directly.
Result<> forget_memory_sources(db::Connection& conn, std::string_view memory_id) {
    TRY(clear_memory_proposals(conn, memory_id));
    // Once forgotten the memory no longer counts as one the documents still serve.
    for (const auto& document : TRY(orphaned_said_documents(conn, memory_id))) TRY(retire_document(conn, document));
    return {};
}

std::string_view text_of(EntityKind kind) { return kind_names[static_cast<std::size_t>(kind)]; }

std::optional<EntityKind> entity_kind_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kind_names.size(); ++i)
        if (kind_names[i] == text) return static_cast<EntityKind>(i);
    return std::nullopt;
}

json::Parsed<EntityKind> read_entity_kind(const json::Value& value) {
    // The type is checked first, so a number or a list is reported as a wrong type and not as an
    // unknown kind. The index that comes back follows kind_names, which is what allows the cast.
    if (!value.is_string() && !value.is_object()) return std::unexpected(json::invalid_type(value, "string or map"));
    auto index = TRY(json::read_unit_variant(value, kind_names));
    return static_cast<EntityKind>(index);
}

json::Value to_json(EntityKind kind) { return std::string(text_of(kind)); }

// The kind is part of the key, as in commitment:c1, so equal ids of two kinds do not share one
// registry row.
std::string forget_key(EntityKind kind, std::string_view id) { return std::string(text_of(kind)) + ":" + std::string(id); }

// Reads the whole result before returning, so callers may change the same tables while they walk
// the list. The first column must be text.
Result<std::vector<std::string>> query_ids(db::Connection& conn, std::string_view sql, std::string_view param) {
    std::vector<std::string> ids;
    TRY(conn.for_each(sql, [&](db::Statement& s) { ids.push_back(s.text(0)); }, param));
    return ids;
}

// Where a target has several deletion records, the oldest one answers for it.
Result<std::optional<std::string>> find_deletion_record(db::Connection& conn, EntityKind kind, std::string_view id) {
    return TRY(conn.query_value<std::string>(
        "SELECT id FROM deletion_record WHERE entity_type = ?1 AND entity_id = ?2 ORDER BY occurred_at LIMIT 1",
        text_of(kind), id));
}

// A series is named by its first occurrence. Where that one gave way to a
// copy approved on another device, occurrences made before the devices met
// still name it (a column set at insert), and those made after name the one
// that stands: both are the one series, by the commitment that stands for
// the name each holds.
Result<std::vector<std::string>> live_series_members(db::Connection& conn, std::string_view commitment_id) {
    // The first occurrence has no series_id and is named by its own id, so it and its followers
    // give the same key. A commitment that does not exist gives an empty list.
    auto key = TRY(conn.query_value<std::string>("SELECT coalesce(series_id, id) FROM commitment WHERE id = ?1",
                                                 commitment_id));
    if (!key) return std::vector<std::string>{};
    const auto series = TRY(ledger::standing_commitment(conn, *key));
    // The rows are gathered first and resolved afterwards, because standing_commitment queries the
    // same connection and may fail, and the row callback has no way to return an error.
    std::vector<std::pair<std::string, std::string>> live;
    TRY(conn.for_each("SELECT id, coalesce(series_id, id) FROM commitment WHERE id != ?1 AND status != 'deleted' ORDER BY id",
                      [&](db::Statement& s) { live.emplace_back(s.text(0), s.text(1)); }, commitment_id));
    // Remembers what stands for each name, so a long series is resolved once and not once per
    // occurrence.
    std::map<std::string, std::string, std::less<>> stands;
    std::vector<std::string> ids;
    for (auto& [id, named] : live) {
        auto at = stands.find(named);
        if (at == stands.end()) at = stands.emplace(named, TRY(ledger::standing_commitment(conn, named))).first;
        // Say B and C name A, and A gave way to X. Forgetting B resolves A to X; C resolves to X
        // through A, and an occurrence that names X resolves to X as well, so both are returned.
        // Comparing the raw names would miss the second.
        if (at->second == series) ids.push_back(std::move(id));
    }
    return ids;
}

Result<> check_target(db::Connection& conn, EntityKind kind, std::string_view id) {
    // The record outranks the row: a target once forgotten stays unknown even if a live row with
    // its id is present again.
    if (TRY(find_deletion_record(conn, kind, id))) return std::unexpected(not_found(kind, id));
    // Indexed by EntityKind, so the order must be that of kind_names. A pending candidate released
    // from another one is reported as released, and a candidate of a deleted document as deleted.
    static constexpr std::array<std::string_view, 4> state_sql{
        "SELECT status FROM memory WHERE id = ?1",
        "SELECT state FROM source_document WHERE id = ?1",
        "SELECT status FROM commitment WHERE id = ?1",
        "SELECT CASE WHEN sd.state = 'deleted' THEN 'deleted' WHEN c.state = 'pending' AND "
        "c.released_from_candidate_id IS NOT NULL THEN 'released' ELSE c.state END FROM candidate c JOIN "
        "source_document sd ON sd.id = c.source_document_id WHERE c.id = ?1",
    };
    auto state = TRY(conn.query_value<std::string>(state_sql[static_cast<std::size_t>(kind)], id));
    if (!state || *state == "deleted") return std::unexpected(not_found(kind, id));
    // A plain pending or accepted candidate is refused, with its state in the error. A released
    // one passes although its stored state is pending, because the query above has renamed it.
    if (kind == EntityKind::candidate && (*state == "pending" || *state == "accepted"))
        return std::unexpected(CoreError(errors::CandidateNotForgettable{std::string(id), *state}));
    return {};
}

// Called twice for one Forget: before the registry row is started or reused, and again inside the
// purge transaction.
Result<> check_forget_allowed(db::Connection& conn, const std::filesystem::path& db_file, EntityKind kind,
                              std::string_view id) {
    TRY(check_target(conn, kind, id));
    if (kind != EntityKind::source_document) return {};
    // A running extraction is looked up by the content hash and not by the document id, so the
    // hash has to be read first.
    auto hash = TRY(conn.query_value<std::string>("SELECT content_hash FROM source_document WHERE id = ?1", id));
    if (hash && ExtractionGuard::claimed(db_file, *hash))
        return std::unexpected(CoreError(errors::ExtractionInProgress{}));
    return {};
}

// The counterpart of orphaned_said_documents: the files a memory came from. Forgetting the memory
// leaves these in place, but target_closure still waits for their readers, who may hold the
// memory's words.
Result<std::vector<std::string>> memory_file_documents(db::Connection& conn, std::string_view memory_id) {
    return query_ids(conn,
                     "SELECT DISTINCT c.source_document_id FROM candidate c JOIN memory_version mv ON mv.origin_ref = "
                     "c.id JOIN source_document sd ON sd.id = c.source_document_id WHERE mv.memory_id = ?1 AND "
                     "mv.origin_kind = 'extraction' AND sd.state != 'deleted' AND " + not_a_file_sql(),
                     memory_id);
}

// Collects the ids whose readers must leave before the purge. It has to run before the purge,
// because several of its queries skip rows that are already deleted.
Result<std::vector<std::string>> target_closure(db::Connection& conn, EntityKind kind, std::string_view id) {
    std::vector<std::string> ids{std::string(id)};
    auto append = [&](std::vector<std::string> more) { ids.insert(ids.end(), more.begin(), more.end()); };
    constexpr std::string_view versions_sql = "SELECT id FROM memory_version WHERE memory_id = ?1 ORDER BY created_at, id";
    switch (kind) {
        case EntityKind::memory:
            append(TRY(query_ids(conn, versions_sql, id)));
            append(TRY(memory_file_documents(conn, id)));
            break;
        case EntityKind::source_document:
            append(TRY(query_ids(conn, "SELECT id FROM candidate WHERE source_document_id = ?1", id)));
            // All versions of such a memory are added, also those from other sources, because
            // purge_memory empties every one of them.
            for (const auto& memory : TRY(query_ids(conn, document_memories_sql, id))) {
                append(TRY(query_ids(conn, versions_sql, memory)));
                ids.push_back(memory);
            }
            break;
        case EntityKind::commitment: append(TRY(live_series_members(conn, id))); break;
        case EntityKind::candidate:
            append(TRY(query_ids(conn,
                                 "SELECT id FROM candidate WHERE id = ?1 OR id = (SELECT released_from_candidate_id "
                                 "FROM candidate WHERE id = ?1) ORDER BY id",
                                 id)));
            append(TRY(query_ids(conn, "SELECT source_document_id FROM candidate WHERE id = ?1", id)));
            break;
    }
    // Duplicates are expected: for candidate c2 released from c1 in document d1 the list is c2,
    // c1, c2, d1 and becomes c1, c2, d1.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// All or nothing: the purge, the audit event, the deletion record and the registry step share one
// commit, and an error on the way returns before it. The row_id must belong to an open Forget of
// this target.
Result<std::string> commit_forget(db::Connection& conn, const std::filesystem::path& db_file, EntityKind kind,
                                  std::string_view id, std::string_view row_id) {
    auto tx = TRY(db::Tx::immediate(conn));
    // Checked again because the lock was given up while waiting for readers; in that time the
    // target may have been forgotten or an extraction may have started. The immediate transaction
    // already holds the write lock, so the answer holds until the commit.
    TRY(check_forget_allowed(conn, db_file, kind, id));
    // Has to be taken before the purge writes anything; drop_changed uses it once the purge and
    // the rebuild are done.
    const sync::kept_stamps::Touched touched(conn);
    TRY(purge(conn, kind, id));
    // Only these two kinds take memories away, so only they need a new profile and redacted
    // answers. Both steps come after the purge so that they work from what is left.
    if (kind == EntityKind::memory || kind == EntityKind::source_document) {
        TRY(profile::rebuild(conn));
        TRY(redact_forgotten_answers(conn));
        if (kind == EntityKind::source_document) TRY(mark_forgotten_citations(conn));
    }
    // A restore made while sync was off kept a digest of each lane it wrote.
    TRY(sync::kept_stamps::drop_changed(conn, touched));
    // Written before the deletion record, which stores this row's id.
    auto audit = TRY(conn.query_value<std::string>(
        "INSERT INTO audit_event (id, actor, action, entity_type, entity_id, occurred_at) VALUES (" +
            std::string(db::uuid_v4_sql) + ", 'user', 'forget', ?1, ?2, " + std::string(db::now_sql) + ") RETURNING id",
        text_of(kind), id));
    if (!audit) return std::unexpected(CoreError::storage("the forget audit row was not written"));
    // The result is written as pending, because the files and other remains are dealt with only
    // after the commit.
    auto record = TRY(conn.query_value<std::string>(
        "INSERT INTO deletion_record (id, audit_event_id, entity_type, entity_id, scope, verification_result, "
        "occurred_at) VALUES (" + std::string(db::uuid_v4_sql) + ", ?1, ?2, ?3, 'purge', ?4, " +
            std::string(db::now_sql) + ") RETURNING id",
        *audit, text_of(kind), id,
        std::string_view(kind == EntityKind::source_document ? "file removal pending" : "cleanup pending")));
    if (!record) return std::unexpected(CoreError::storage("the deletion record was not written"));
    // Changing the step in the same transaction ties it to the purge: "removed" is stored exactly
    // when the words are gone. If the row has vanished the purge is given up, since an interrupted
    // cleanup could not be found again.
    if (TRY(registry::update_step(conn, row_id, "removed")) == 0)
        return std::unexpected(CoreError::storage("the forget's registry row is gone"));
    failure_injection::kill_at("memory::forget::before_commit");
    TRY(tx.commit());
    return *record;
}

Result<ForgetCommitted> forget_purge(db::ChatDb& db, const inference::DataPaths& paths, EntityKind kind,
                                     std::string_view id) {
    const auto budget = barrier::forget_wait();
    const std::string key = forget_key(kind, id);

    // Under the lock: the registry row and the closure. An earlier Forget of
    // this target past its purge is finished instead of purged again.
    struct Prepared {
        std::string row_id;
        std::optional<ForgetCommitted> earlier;
        std::vector<std::string> closure;
    };
    // Three cases: no open Forget starts a row at "previewed"; one still at "previewed" never
    // committed its purge, so its row is used again; one further on returns its record and step,
    // and the rest of this function is skipped.
    auto prepared = TRY(db.with_conn_mut([&](db::Connection& conn) -> Result<Prepared> {
        auto open = TRY(registry::find_open(conn, registry::OperationType::forget, key));
        Prepared out;
        if (!open) {
            TRY(check_forget_allowed(conn, paths.db, kind, id));
            out.row_id = TRY(registry::start(conn, registry::OperationType::forget, key, "previewed"));
        } else if (open->last_completed_step == "previewed") {
            // The target may have changed since the row was written. If it can no longer be
            // forgotten the row is dropped, so that it does not stay open for good.
            if (auto allowed = check_forget_allowed(conn, paths.db, kind, id); !allowed) {
                (void)conn.execute("DELETE FROM interrupted_operation WHERE id = ?1", open->id);
                return std::unexpected(allowed.error());
            }
            out.row_id = open->id;
        } else {
            // The record was committed together with the step, so a later step without a record is
            // an error and not a reason to purge again.
            auto record = TRY(find_deletion_record(conn, kind, id));
            if (!record)
                return std::unexpected(CoreError::storage("forget of " + std::string(text_of(kind)) + "/" +
                                                          std::string(id) +
                                                          " is past its removal but has no deletion record"));
            out.earlier = ForgetCommitted{*record, open->id, open->last_completed_step};
            return out;
        }
        out.closure = TRY(target_closure(conn, kind, id));
        return out;
    }));
    if (prepared.earlier) return *prepared.earlier;

    // Without the lock: readers of these ids may need it to finish and leave.
    auto guard = barrier::begin_forget(prepared.closure, budget);
    // Readers did not leave within the budget. Nothing has been purged, and the registry row stays
    // at "previewed", where the next call picks it up.
    if (!guard) return std::unexpected(CoreError(errors::ReadsInProgress{}));
    failure_injection::pause_at("memory::forget::barrier_held");
    auto record = db.with_conn_mut([&](db::Connection& conn) -> Result<std::string> {
        auto committed = commit_forget(conn, paths.db, kind, id, prepared.row_id);
        // The transaction of commit_forget has ended by now, so this removal stands apart from it.
        // Its own result is dropped so that the caller gets the error that stopped the purge.
        if (!committed) (void)registry::clear(conn, prepared.row_id);
        return committed;
    });
    // Held until the purge is committed, so a reader let in now finds the emptied rows. It is
    // released before the error check, so a failed purge lets readers back in too.
    guard.reset();
    if (!record) return std::unexpected(record.error());

    failure_injection::kill_at("memory::forget::after_commit");
    // The words are already gone from the database, so a failure here does not turn the Forget
    // into an error.
    if (kind == EntityKind::memory || kind == EntityKind::source_document)
        (void)db.with_conn([&](db::Connection& conn) -> Result<> {
            clear_forgotten_slots(conn, paths.root);
            return {};
        });
    return ForgetCommitted{*record, prepared.row_id, "removed"};
}

Result<std::string> forget(db::ChatDb& db, const inference::DataPaths& paths, EntityKind kind, std::string_view id,
                           const CleanupOptions& options) {
    // When an earlier Forget is resumed, the step and row id are those it had reached, so the
    // cleanup continues from there. The result of the cleanup is dropped: the purge is committed,
    // and the caller gets the id of its record either way.
    auto committed = TRY(forget_purge(db, paths, kind, id));
    (void)complete_forget(db, paths, kind, id, committed.row_id, committed.step, committed.record_id, options);
    return committed.record_id;
}

Result<std::string> forget(db::ChatDb& db, const inference::DataPaths& paths, EntityKind kind, std::string_view id) {
    return forget(db, paths, kind, id, CleanupOptions{});
}

}  // namespace tolvar::memory
