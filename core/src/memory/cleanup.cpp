/*
 * Removes stored copies, registry rows and candidate texts that no longer belong to a live
 * document. Most functions here first read ids or check conditions in the database, then delete.
 * Orphaned entries lose their file and then their registry row, so a failed file removal leaves
 * the row to be found again. Retiring a chat document only marks it deleted in the database;
 * remove_purged_record_copies later finds its file through that state.
 */
#include "memory/cleanup.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "chat/sensitive.h"
#include "memory/document_search.h"
#include "memory/documents.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::memory {

namespace fs = std::filesystem;

namespace {

// A missing file, or a folder part that is no folder, counts as gone.
Result<bool> remove_file(const fs::path& path, std::string_view what) {
    std::error_code ec;
    bool removed = fs::remove(path, ec);
    // False means there was nothing to remove, which callers treat as success. That makes a
    // repeated cleanup harmless.
    if (!ec) return removed;
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
    return std::unexpected(CoreError::storage(std::string(what) + ec.message()));
}

Result<> delete_registry_rows(db::Connection& conn, std::string_view document_id) {
    TRY(conn.execute("DELETE FROM interrupted_operation WHERE operation_type = 'extraction_run' AND entity_id = ?1",
                     document_id));
    return {};
}

std::string digits_of(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

}  // namespace

// Does not check that the document is really gone; callers establish that first. If the file
// cannot be removed, the registry row stays and the work can be tried again.
Result<> remove_orphaned_copy(db::Connection& conn, const inference::DataPaths& paths, std::string_view document_id) {
    auto path = TRY(stored_copy_path(paths, document_id));
    TRY(remove_file(path, "removing an orphaned copy: "));
    return delete_registry_rows(conn, document_id);
}

Result<> clear_orphaned_extractions(db::Connection& conn, const inference::DataPaths& paths) {
    // The ids are collected before anything is deleted, because the loop below removes rows from
    // the very table this query reads.
    std::vector<std::string> ids;
    TRY(conn.for_each("SELECT entity_id FROM interrupted_operation o WHERE operation_type = 'extraction_run' AND NOT "
                      "EXISTS (SELECT 1 FROM source_document d WHERE d.id = o.entity_id) ORDER BY rowid",
                      [&](const db::Statement& s) { ids.push_back(s.text(0)); }));
    for (const auto& id : ids) {
        // A synced or damaged id that cannot name a file is left alone.
        if (!is_file_name_id(id)) continue;
        // The first failure ends the pass. Entries already cleared stay cleared, and the rest are
        // still listed for the next pass.
        TRY(remove_orphaned_copy(conn, paths, id));
    }
    return {};
}

// Answers true only when an entry was cleared. Unlike clear_orphaned_extractions, it also treats a
// document whose row remains in state 'deleted' as gone.
Result<bool> clear_gone_document_entry(db::Connection& conn, const inference::DataPaths& paths,
                                       std::string_view document_id) {
    if (!is_file_name_id(document_id)) return false;
    // Without a registry row nothing is touched, so an arbitrary id cannot lead to a file being
    // removed.
    auto has_row = TRY(conn.query_value<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM interrupted_operation WHERE operation_type = 'extraction_run' AND entity_id = "
        "?1)",
        document_id));
    if (!has_row.value_or(0)) return false;
    auto live = TRY(conn.query_value<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM source_document WHERE id = ?1 AND state <> 'deleted')", document_id));
    if (live.value_or(0)) return false;
    TRY(remove_orphaned_copy(conn, paths, document_id));
    return true;
}

Result<std::uint64_t> remove_purged_record_copies(db::Connection& conn, const inference::DataPaths& paths) {
    std::vector<std::string> ids;
    TRY(conn.for_each("SELECT id, origin FROM source_document WHERE state = 'deleted' ORDER BY rowid",
                      [&](const db::Statement& s) {
                          if (is_chat_origin(s.text(1))) ids.push_back(s.text(0));
                      }));
    std::uint64_t removed = 0;
    for (const auto& id : ids) {
        if (!is_file_name_id(id)) continue;
        // Only files that were there are counted, so a second run over the same documents answers
        // 0.
        if (TRY(remove_file(paths.source_documents / id, "removing the copy of a dropped card: "))) ++removed;
    }
    return removed;
}

Result<> retire_rejected_chat_document(db::Connection& conn, std::string_view document_id) {
    // The state is part of the query, so a document that is unknown, already deleted or not yet
    // ingested gives no origin and the call ends without a change.
    auto origin = TRY(conn.query_value<std::string>(
        "SELECT origin FROM source_document WHERE id = ?1 AND state = 'ingested'", document_id));
    if (!origin || !is_chat_origin(*origin)) return {};
    // Needs at least one rejected candidate whose text is already erased, and none still pending
    // or accepted. Quarantined candidates do not hold the document back; their texts are erased
    // below.
    auto ready = TRY(conn.query_value<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM candidate WHERE source_document_id = ?1 AND state = 'rejected' AND "
        "proposed_content IS NULL) AND NOT EXISTS (SELECT 1 FROM candidate WHERE source_document_id = ?1 AND state "
        "IN ('pending', 'accepted'))",
        document_id));
    if (!ready.value_or(0)) return {};
    TRY(document_search::delete_document_passages(conn, document_id));
    TRY(conn.execute("UPDATE candidate SET proposed_content = NULL, accepted_content = NULL WHERE "
                     "source_document_id = ?1 AND state = 'quarantined'",
                     document_id));
    TRY(conn.execute("UPDATE source_document SET state = 'deleted' WHERE id = ?1", document_id));
    return delete_registry_rows(conn, document_id);
}

// Erases the texts of held-back candidates that repeat the decided text, and in chat documents
// also those classified as sensitive. The rows themselves stay quarantined, with both texts null.
Result<> purge_quarantined_near_copies(db::Connection& conn, std::string_view document_id,
                                       std::string_view decided_text) {
    const std::string decided = text::lower(utf8::trim(decided_text));
    // Digits are compared on their own so that spacing and punctuation do not hide a repeated
    // number.
    const std::string decided_digits = digits_of(decided);
    auto origin = TRY(conn.query_value<std::string>("SELECT origin FROM source_document WHERE id = ?1", document_id));
    const bool chat = origin && is_chat_origin(*origin);

    std::vector<std::pair<std::string, std::string>> held;  // id, proposed content
    // Rows whose texts are both null already are left out, so a repeated call does not visit them
    // again.
    TRY(conn.for_each("SELECT id, coalesce(proposed_content, '') FROM candidate WHERE source_document_id = ?1 AND "
                      "state = 'quarantined' AND (proposed_content IS NOT NULL OR accepted_content IS NOT NULL) "
                      "ORDER BY rowid",
                      [&](const db::Statement& s) { held.emplace_back(s.text(0), s.text(1)); },
                      document_id));
    for (const auto& [id, proposed] : held) {
        const std::string form = text::lower(utf8::trim(proposed));
        const std::string digits = digits_of(form);
        // Either text may contain the other. Digits match one way only, the candidate's inside the
        // decided text's: "12-34-56-78" repeats "card 1234 5678 90", since 12345678 lies within
        // 1234567890. Fewer than six digits are too common to count as a repeat.
        bool repeats = !form.empty() && (decided.find(form) != std::string::npos ||
                                         form.find(decided) != std::string::npos ||
                                         (digits.size() >= 6 && decided_digits.find(digits) != std::string::npos));
        if (!repeats && !(chat && chat::sensitive::classify(proposed))) continue;
        TRY(conn.execute("UPDATE candidate SET proposed_content = NULL, accepted_content = NULL WHERE id = ?1", id));
    }
    return {};
}

}  // namespace tolvar::memory
