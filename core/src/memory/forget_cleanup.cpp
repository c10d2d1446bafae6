/*
 * Carries a purge through to the disk: the forgotten words leave the database file, its log and
 * the stored copies, and the deletion record gets a verdict. Both complete_forget forms hand
 * run_cleanup a way to reach the connection; it unlinks copies, merges the keyword indexes,
 * empties the log, vacuums and verifies. Progress lives in the registry row: a pass that is
 * stopped or has to wait returns success with the row still open, and resume_forgets enters again
 * with the step it holds. The order matters: VACUUM drops only pages the merge has already freed,
 * and the vacuumed file reaches its place on disk only with the checkpoint after it.
 */
#include "memory/forget_cleanup.h"

#include <limits>
#include <thread>

#include "db/tx.h"
#include "engine/slots.h"
#include "failure_injection.h"
#include "memory/file_name_id.h"
#include "startup/interrupted_operations.h"

namespace tolvar::memory {

namespace {

namespace fs = std::filesystem;
namespace registry = startup::interrupted_operations;

// The file the id names in the copies folder; nothing for an id that could
// leave it.
std::optional<fs::path> copy_path(const inference::DataPaths& paths, std::string_view id) {
    if (!is_file_name_id(id)) return std::nullopt;
    return paths.source_documents / std::string(id);
}

// The step written here is what resume_forgets hands back to run_cleanup after a restart, so its
// text must be one run_cleanup can continue from.
Result<> set_step(db::Connection& conn, std::string_view row_id, std::string_view step) {
    TRY(conn.execute("UPDATE interrupted_operation SET last_completed_step = ?1, updated_at = "
                     "strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?2",
                     step, row_id));
    return {};
}

// The deleted documents behind a forgotten memory (chat-made ones it retired).
Result<std::vector<std::string>> documents_behind(db::Connection& conn, std::string_view memory_id) {
    // Works from links the purge must leave in place: version to candidate by origin_ref,
    // candidate to document. DISTINCT because several versions may come from one document. The
    // state test keeps out a document that is still in use elsewhere, whose copy has to stay.
    return query_ids(conn,
                     "SELECT DISTINCT c.source_document_id FROM candidate c JOIN memory_version mv ON mv.origin_ref = "
                     "c.id JOIN source_document sd ON sd.id = c.source_document_id WHERE mv.memory_id = ?1 AND "
                     "mv.origin_kind = 'extraction' AND sd.state = 'deleted' ORDER BY 1",
                     memory_id);
}

// FTS5 reports a damaged index as a failed statement, so success is the whole answer, and an error
// of another sort also reads as not ok. Rank 1 makes the check compare the index with its content
// table as well as with itself. The table name is joined into the SQL because a name cannot be
// bound; it must come from keyword_indexes.
bool index_ok(db::Connection& conn, std::string_view table) {
    return conn.exec("INSERT INTO " + std::string(table) + "(" + std::string(table) +
                     ", rank) VALUES ('integrity-check', 1)")
        .has_value();
}

// Merges an index into one segment: an entry its tombstone cancels goes
// with the merge, so the old segments' pages (a forgotten word in them) are
// freed for VACUUM, without tokenising every row again as a rebuild would.
Result<> merge_segments(db::Connection& conn, std::string_view table) {
    TRY(conn.exec("INSERT INTO " + std::string(table) + "(" + std::string(table) + ") VALUES ('optimize')"));
    return {};
}

// Discards the index and reads every row of its content table again, which is why it is kept for
// an index that failed its check.
Result<> rebuild(db::Connection& conn, std::string_view table) {
    TRY(conn.exec("INSERT INTO " + std::string(table) + "(" + std::string(table) + ") VALUES ('rebuild')"));
    return {};
}

// Merged before VACUUM: the redaction rewrote message.content too, and FTS5
// keeps a deleted word in old segments until they are merged or rebuilt.
constexpr std::array<std::string_view, 3> keyword_indexes{"memory_search", "document_search", "thread_fts"};

// Test gates between the clean-up's steps ("memory::forget::cleanup::NAME"),
// where a test may stop the process as a crash would.
void moment(std::string_view name) {
    failure_injection::gate_at("memory::forget::cleanup::" + std::string(name));
}

// With no callback set the answer is false, so the clean-up runs to its end.
bool stopping(const CleanupOptions& options) { return options.stop_requested && options.stop_requested(); }

// A stop asked during a long statement (a rebuild, VACUUM) interrupts it:
// SQLite rolls the statement back and the step stays for the next start.
class StopInterrupts {
public:
    StopInterrupts(db::Connection& conn, const CleanupOptions& options) : conn_(conn) {
        // SQLite keeps the bare pointer to options and asks through it about every 1000 virtual
        // machine steps, so options must outlive this object. A non-zero answer from asked makes
        // the running statement fail as interrupted.
        if (options.stop_requested)
            sqlite3_progress_handler(conn.handle(), 1000, &StopInterrupts::asked,
                                     const_cast<void*>(static_cast<const void*>(&options)));
    }
    // A connection has a single progress handler, and this removes it rather than restoring an
    // earlier one. Two of these objects nested on one connection would leave the outer one deaf.
    ~StopInterrupts() { sqlite3_progress_handler(conn_.handle(), 0, nullptr, nullptr); }
    StopInterrupts(const StopInterrupts&) = delete;
    StopInterrupts& operator=(const StopInterrupts&) = delete;

private:
    static int asked(void* options) { return stopping(*static_cast<const CleanupOptions*>(options)) ? 1 : 0; }
    db::Connection& conn_;
};

// Every query must take the id as ?1 and answer one number. A failing query ends the sum with its
// error, so a count that could not be read is not mistaken for zero.
Result<std::int64_t> sum_counts(db::Connection& conn, std::span<const std::string_view> queries, std::string_view id) {
    std::int64_t total = 0;
    for (auto sql : queries) total += TRY(conn.query_value<std::int64_t>(sql, id)).value_or(0);
    return total;
}

// VACUUM fails inside a transaction, so the caller must have none open.
Result<> vacuum_in_memory(db::Connection& conn, const CleanupOptions& options) {
    // Pages VACUUM copies must not land decrypted in a temporary file.
    auto before = TRY(conn.query_value<std::int64_t>("PRAGMA temp_store")).value_or(0);
    // Changing temp_store drops the connection's existing temporary tables, so nothing may be kept
    // in them across this call.
    TRY(conn.exec("PRAGMA temp_store = MEMORY"));
    // The lambda ends the life of the interrupt handler before temp_store is put back; otherwise a
    // stop already asked for could interrupt that statement too. Its result is looked at only
    // after the restore, so a failed VACUUM restores the setting as well.
    auto vacuum = [&] {
        StopInterrupts interrupts(conn, options);
        return conn.exec("VACUUM");
    }();
    (void)conn.exec("PRAGMA temp_store = " + std::to_string(before));
    if (!vacuum) return std::unexpected(CoreError(vacuum.error()));
    return {};
}

// Each call of with is one turn on the connection, and what lies between calls (unlinking,
// waiting, probing the disk) runs outside it. The step chooses the entry point: a document at
// "removed" or "file_removal_pending" starts with its copy, while one at "cleaning_up" goes
// straight to the index merge.
template <class With>
Result<> run_cleanup(With&& with, const inference::DataPaths& paths, EntityKind kind, std::string_view id,
                     std::string_view row_id, std::string step, std::string_view record_id,
                     const CleanupOptions& options) {
    if (stopping(options)) return {};
    const bool document = kind == EntityKind::source_document;
    // Phase 1: a forgotten document's stored copy.
    if (document && (step == "removed" || step == "file_removal_pending")) {
        // Recorded before the unlink, so a crash on either side of it comes back to this phase.
        // Repeating it does no harm: remove_stored_copy counts a file already gone as removed.
        TRY(with([&](db::Connection& conn) { return set_step(conn, row_id, "file_removal_pending"); }));
        failure_injection::kill_at("memory::forget::before_file_unlink");
        // An id that cannot name a file leaves its copy unproven; the
        // verification then reports residue.
        if (copy_path(paths, id) && !remove_stored_copy(paths, id)) return {};
        // One transaction for both writes: a restart that finds the step complete, and so skips
        // this phase, also finds the record saying that clean-up is pending.
        TRY(with([&](db::Connection& conn) -> Result<> {
            auto tx = TRY(db::Tx::immediate(conn));
            TRY(conn.execute("UPDATE deletion_record SET verification_result = ?1 WHERE id = ?2", "cleanup pending",
                             record_id));
            TRY(registry::update_step(conn, row_id, "file_removal_complete"));
            return tx.commit();
        }));
    }

    // Phase 2.
    moment("started");
    if (stopping(options)) return {};
    // From here a restart repeats the whole second phase, so whatever is added to it must bear
    // being run twice.
    TRY(with([&](db::Connection& conn) { return set_step(conn, row_id, "cleaning_up"); }));
    if (kind == EntityKind::memory) {
        auto behind = TRY(with([&](db::Connection& conn) { return documents_behind(conn, id); }));
        // A copy that cannot be removed does not stop the pass; the verification looks for these
        // files again and reports residue.
        for (const auto& doc : behind) (void)remove_stored_copy(paths, doc);
    }
    for (auto table : keyword_indexes) {
        moment(table);
        if (stopping(options)) return {};
        // One turn per index, so that other users of the store can get in between two merges.
        TRY(with([&](db::Connection& conn) {
            StopInterrupts interrupts(conn, options);
            return merge_segments(conn, table);
        }));
    }
    failure_injection::kill_at("memory::forget::during_cleanup");
    if (failure_injection::fail_at("memory::forget::cleanup")) return {};

    moment("checkpoint");
    if (stopping(options)) return {};
    // A reader still using the log makes this false, and the pass ends with the row open. Going on
    // would also spoil the size taken next, as pages still in the log are not yet in the file.
    if (!TRY(with([&](db::Connection& conn) { return checkpoint_truncate(conn); }))) return {};
    moment("space");

    // Sized by the open connection, the store it works on, not by whatever
    // the name now leads to; with the log emptied its pages are the file.
    const auto pages = TRY(with([&](db::Connection& conn) -> Result<std::optional<std::int64_t>> {
        return conn.query_value<std::int64_t>(
            "SELECT c.page_count * s.page_size FROM pragma_page_count() AS c, pragma_page_size() AS s");
    }));
    const std::uint64_t size = pages && *pages > 0 ? static_cast<std::uint64_t>(*pages) : 0;
    // VACUUM can need up to twice the file's size in free space. For 25,000 pages of 4,096 bytes,
    // size is 102,400,000 and need is 204,800,000.
    const std::uint64_t need =
        size > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : size * 2;
    startup::disk_space::RealSpaceProbe real;
    startup::disk_space::SpaceProbe& probe = options.space ? *options.space : real;
    auto free = probe.available_bytes(paths.root);
    // Free space that cannot be read counts as too little, so VACUUM waits for a later pass
    // instead of risking a full disk.
    if (!free || *free < need) return {};

    // Waits outside with, so a streaming reply can still store what it writes. The steady clock
    // keeps the deadline right when the system time is changed. With a streaming_wait of zero, one
    // reply in progress is enough to put the clean-up off.
    if (options.replies_streaming) {
        const auto deadline = std::chrono::steady_clock::now() + options.streaming_wait;
        while (options.replies_streaming()) {
            if (stopping(options) || std::chrono::steady_clock::now() >= deadline) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    moment("vacuum");
    if (stopping(options)) return {};
    // VACUUM and checkpoint share one turn, so nobody else using the store through with writes to
    // the log between them.
    const bool vacuumed = TRY(with([&](db::Connection& conn) -> Result<bool> {
        TRY(vacuum_in_memory(conn, options));
        moment("vacuumed");  // the vacuumed file still in the log
        return checkpoint_truncate(conn);
    }));
    if (!vacuumed) return {};

    moment("verify");
    if (stopping(options)) return {};
    // The checks and the verdict share one turn as well, so the verdict describes the store as it
    // was checked. An error on the way leaves before the verdict is written, and the row stays
    // open.
    return with([&](db::Connection& conn) -> Result<> {
        bool residue = false;
        // VACUUM may renumber memory_version's rowids, the index's keys: an
        // index failing its check is rebuilt once and checked again. The
        // pages a rebuild frees may hold entries the merge could not cancel,
        // so the file is vacuumed once more.
        bool rebuilt = false;
        // The loop goes through all the indexes even after one is beyond repair, so the others are
        // still mended.
        for (auto table : keyword_indexes) {
            if (index_ok(conn, table)) continue;
            rebuilt = true;
            if (!rebuild(conn, table) || !index_ok(conn, table)) residue = true;
        }
        // With residue already certain, a second VACUUM could not change the verdict and is
        // skipped.
        if (rebuilt && !residue) {
            TRY(vacuum_in_memory(conn, options));
            if (!TRY(checkpoint_truncate(conn))) return {};
        }
        if (!residue) residue = TRY(residue_count(conn, kind, id)) != 0;
        // An id that cannot name a file counts as residue, since nothing can show that its copy is
        // gone.
        if (!residue && document) residue = !copy_path(paths, id) || fs::exists(*copy_path(paths, id));
        if (!residue && kind == EntityKind::memory)
            for (const auto& doc : TRY(documents_behind(conn, id)))
                if (!copy_path(paths, doc) || fs::exists(*copy_path(paths, doc))) residue = true;
        auto tx = TRY(db::Tx::immediate(conn));
        // Verdict and cleared row commit together, so a restart sees both or neither. "residue
        // found" closes the operation just as "purged" does: resume_forgets will not take it up
        // again.
        TRY(conn.execute("UPDATE deletion_record SET verification_result = ?1 WHERE id = ?2",
                         std::string_view(residue ? "residue found" : "purged"), record_id));
        moment("record");  // written, not committed
        TRY(registry::clear(conn, row_id));
        return tx.commit();
    });
}

}  // namespace

bool remove_stored_copy(const inference::DataPaths& paths, std::string_view id) {
    auto path = copy_path(paths, id);
    if (!path) return false;
    std::error_code ec;
    // Removing a missing file sets no error here, and a symbolic link is removed itself, not what
    // it points to.
    fs::remove(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return false;
    // symlink_status does not follow links, so a link whose target is missing still counts as a
    // copy left behind.
    return !fs::exists(fs::symlink_status(*path, ec));
}

// Answers how many copies are still there. An empty ids means every deleted document, not none, so
// a caller whose own list came out empty must not pass it on. Ids that are unknown or belong to a
// document not deleted are passed over.
Result<std::uint64_t> remove_forgotten_copies(db::Connection& conn, const inference::DataPaths& paths,
                                              std::span<const std::string> ids) {
    std::vector<std::string> deleted;
    const auto take = [&](const db::Statement& s) { deleted.push_back(s.text(0)); };
    if (ids.empty()) {
        TRY(conn.for_each("SELECT id FROM source_document WHERE state = 'deleted' ORDER BY rowid", take));
    } else {
        for (const auto& id : ids)
            TRY(conn.for_each("SELECT id FROM source_document WHERE id = ?1 AND state = 'deleted'", take, id));
    }
    std::uint64_t kept = 0;
    // An id that cannot name a file is not counted. A repeated id is tried each time: harmless
    // once the file is gone, but counted twice if it cannot be removed.
    for (const auto& id : deleted)
        if (copy_path(paths, id) && !remove_stored_copy(paths, id)) ++kept;
    return kept;
}

Result<bool> checkpoint_truncate(db::Connection& conn) {
    auto busy = TRY(conn.query_value<std::int64_t>("PRAGMA wal_checkpoint(TRUNCATE)"));
    return busy.value_or(1) == 0;
}

// Only zero has a firm meaning: nothing was found. One leftover may be counted by several queries,
// so the total is no number of items. Columns holding JSON are tested with json_valid first,
// because json_each fails on malformed text and would end the whole check; such a column counts as
// an empty list.
Result<std::int64_t> residue_count(db::Connection& conn, EntityKind kind, std::string_view id) {
    switch (kind) {
        // The memory's own row and its versions may stay, as long as the status is deleted and the
        // content null. The candidate and document queries depend on those versions keeping their
        // origin_ref.
        case EntityKind::memory: {
            static constexpr std::array<std::string_view, 12> memory_residue{
                "SELECT count(*) FROM memory WHERE id = ?1 AND status != 'deleted'",
                "SELECT count(*) FROM memory_version WHERE memory_id = ?1 AND content IS NOT NULL",
                "SELECT count(*) FROM correction_event WHERE memory_id = ?1 AND reason IS NOT NULL",
                "SELECT count(*) FROM correction_unchecked_commitment WHERE correction_id IN (SELECT id FROM "
                "correction_event WHERE memory_id = ?1)",
                "SELECT count(*) FROM derived_artefact WHERE derived_from_version_id IN (SELECT id FROM memory_version "
                "WHERE memory_id = ?1)",
                "SELECT count(*) FROM relies_on WHERE status IN ('active', 'manual') AND memory_version_id IN (SELECT "
                "id FROM memory_version WHERE memory_id = ?1)",
                "SELECT count(*) FROM memory_profile p, json_each(CASE WHEN json_valid(p.memory_ids_json) THEN "
                "p.memory_ids_json ELSE '[]' END) j WHERE j.value = ?1",
                "SELECT count(*) FROM memory_vector WHERE memory_id = ?1",
                "SELECT count(*) FROM embedding_refusal WHERE version_id IN (SELECT id FROM memory_version WHERE "
                "memory_id = ?1)",
                "SELECT count(*) FROM message m, json_each(CASE WHEN json_valid(m.memory_refs_json) THEN "
                "m.memory_refs_json ELSE '[]' END) j WHERE j.type = 'object' AND json_extract(j.value, '$.memoryId') "
                "= ?1 AND coalesce(json_extract(j.value, '$.snippet'), '') != ''",
                "SELECT count(*) FROM candidate WHERE (proposed_content IS NOT NULL OR accepted_content IS NOT NULL) "
                "AND (id IN (SELECT origin_ref FROM memory_version WHERE memory_id = ?1 AND origin_kind = "
                "'extraction') OR id IN (SELECT c.released_from_candidate_id FROM candidate c JOIN memory_version mv "
                "ON mv.origin_ref = c.id WHERE mv.memory_id = ?1 AND mv.origin_kind = 'extraction'))",
                // The chat-made documents it retired keep no passage.
                "SELECT count(*) FROM document_passage WHERE source_document_id IN (SELECT c.source_document_id FROM "
                "candidate c JOIN memory_version mv ON mv.origin_ref = c.id JOIN source_document sd ON sd.id = "
                "c.source_document_id WHERE mv.memory_id = ?1 AND mv.origin_kind = 'extraction' AND sd.state = "
                "'deleted')",
            };
            return sum_counts(conn, memory_residue, id);
        }
        // Reaches past the document to the memories taken from it, and there to all their
        // versions: if a memory has one version from this document and a second from elsewhere,
        // content left in the second counts too.
        case EntityKind::source_document: {
            static constexpr std::array<std::string_view, 5> document_residue{
                "SELECT count(*) FROM candidate WHERE source_document_id = ?1 AND (proposed_content IS NOT NULL OR "
                "accepted_content IS NOT NULL)",
                "SELECT count(*) FROM source_document WHERE id = ?1 AND state != 'deleted'",
                "SELECT (SELECT count(*) FROM memory_version WHERE content IS NOT NULL AND memory_id IN (SELECT "
                "mv.memory_id FROM memory_version mv JOIN candidate c ON c.id = mv.origin_ref WHERE mv.origin_kind = "
                "'extraction' AND c.source_document_id = ?1)) + (SELECT count(*) FROM memory_profile p, "
                "json_each(CASE WHEN json_valid(p.memory_ids_json) THEN p.memory_ids_json ELSE '[]' END) j WHERE "
                "j.value IN (SELECT mv.memory_id FROM memory_version mv JOIN candidate c ON c.id = mv.origin_ref "
                "WHERE mv.origin_kind = 'extraction' AND c.source_document_id = ?1))",
                "SELECT count(*) FROM document_passage WHERE source_document_id = ?1",
                "SELECT count(*) FROM message, json_each(CASE WHEN json_valid(message.document_sources_json) THEN "
                "message.document_sources_json ELSE '[]' END) j WHERE j.type = 'object' AND json_extract(j.value, "
                "'$.documentId') = ?1 AND coalesce(json_extract(j.value, '$.quote'), '') != ''",
            };
            auto total = TRY(sum_counts(conn, document_residue, id));
            total += TRY(conn.query_value<std::int64_t>(
                         "SELECT count(*) FROM document_passage_vector WHERE passage_n IN (SELECT n FROM "
                         "document_passage WHERE source_document_id = ?1)",
                         id))
                         .value_or(0);
            return total;
        }
        // The row itself may stay, but only as deleted and with its four content columns null;
        // history rows likewise may stay without their old and new values.
        case EntityKind::commitment: {
            static constexpr std::array<std::string_view, 3> commitment_residue{
                "SELECT count(*) FROM commitment WHERE id = ?1 AND (status != 'deleted' OR what IS NOT NULL OR "
                "to_whom IS NOT NULL OR due_date IS NOT NULL OR note IS NOT NULL)",
                "SELECT count(*) FROM commitment_history WHERE commitment_id = ?1 AND (old_value IS NOT NULL OR "
                "new_value IS NOT NULL)",
                "SELECT count(*) FROM relies_on WHERE commitment_id = ?1 AND status IN ('active', 'manual')",
            };
            return sum_counts(conn, commitment_residue, id);
        }
        // Looks one release back: if this candidate was released from another, that one must be
        // wordless too. With no such link the subquery gives NULL, which matches no row.
        case EntityKind::candidate: {
            static constexpr std::array<std::string_view, 1> candidate_residue{
                "SELECT count(*) FROM candidate WHERE (id = ?1 OR id = (SELECT released_from_candidate_id FROM "
                "candidate WHERE id = ?1)) AND (proposed_content IS NOT NULL OR accepted_content IS NOT NULL)",
            };
            return sum_counts(conn, candidate_residue, id);
        }
    }
    return 0;
}

// Covers the threads of all deleted memories, not just one, and finds them by the memoryId that
// messages keep in their references. The CASE on j.type keeps json_extract away from plain
// strings, which it would reject as malformed JSON.
void clear_forgotten_slots(db::Connection& conn, const fs::path& root) {
    std::vector<std::string> threads;
    auto read = conn.for_each(
        "SELECT DISTINCT m.thread_id FROM message m JOIN json_each(CASE WHEN json_valid(m.memory_refs_json) THEN "
        "m.memory_refs_json ELSE '[]' END) j JOIN memory mem ON mem.id = CASE WHEN j.type = 'object' THEN "
        "json_extract(j.value, '$.memoryId') END WHERE mem.status = 'deleted'",
        [&](db::Statement& s) { threads.push_back(s.text(0)); });
    // Best effort: a failed read clears nothing, not even for threads already collected, and the
    // caller is not told.
    if (!read) return;
    const auto store = engine::SlotStore::under(root);
    for (const auto& thread : threads) store.clear_thread(thread);
}

// Goes through with_conn_mut anew for each step, so the store is free between steps while replies
// go on.
Result<> complete_forget(db::ChatDb& db, const inference::DataPaths& paths, EntityKind kind, std::string_view id,
                         std::string_view row_id, std::string_view step, std::string_view record_id,
                         const CleanupOptions& options) {
    auto with = [&](auto&& body) { return db.with_conn_mut(body); };
    return run_cleanup(with, paths, kind, id, row_id, std::string(step), record_id, options);
}

// For a caller that already holds the connection, as resume_forgets does: the steps run on it
// directly, and nothing is released between them.
Result<> complete_forget(db::Connection& conn, const inference::DataPaths& paths, EntityKind kind,
                         std::string_view id, std::string_view row_id, std::string_view step,
                         std::string_view record_id, const CleanupOptions& options) {
    auto with = [&](auto&& body) { return body(conn); };
    return run_cleanup(with, paths, kind, id, row_id, std::string(step), record_id, options);
}

// The answer lists the records whose clean-up was taken up again, including those that stopped
// early or failed; it does not say they are finished.
Result<std::vector<std::string>> resume_forgets(db::Connection& conn, const inference::DataPaths& paths,
                                                const CleanupOptions& options) {
    auto open = TRY(registry::list_open(conn));
    std::vector<std::string> resumed;
    for (const auto& row : open) {
        // At "previewed" the purge has not happened, so there is nothing to clean up yet.
        if (row.operation_type != registry::OperationType::forget || row.last_completed_step == "previewed") continue;
        // Splits at the first colon, so an id may hold colons itself: "memory:a:b" gives the kind
        // memory and the id "a:b". A row without a colon or with an unknown kind is skipped, and
        // the rest are still resumed.
        const auto colon = row.entity_id.find(':');
        if (colon == std::string::npos) continue;
        auto kind = entity_kind_from_text(std::string_view(row.entity_id).substr(0, colon));
        if (!kind) continue;
        const std::string id = row.entity_id.substr(colon + 1);
        auto record = TRY(find_deletion_record(conn, *kind, id));
        // No deletion record means no committed purge to follow up, so the row is left as it is.
        if (!record) continue;
        (void)complete_forget(conn, paths, *kind, id, row.id, row.last_completed_step, *record, options);
        // Done whatever became of the clean-up, since the Forget may have been cut off between its
        // purge and its own clearing. Documents count here because forgetting one also reaches the
        // memories taken from it.
        if (*kind == EntityKind::memory || *kind == EntityKind::source_document) clear_forgotten_slots(conn, paths.root);
        resumed.push_back(*record);
    }
    return resumed;
}

}  // namespace tolvar::memory
