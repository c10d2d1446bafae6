/*
 * Keeps a source document's row beside its stored copy, follows the extraction runs over it, and
 * holds the claims that stop two extractions of one content. A document is first written as a file
 * and then as a row; starting a run adds an extraction_run row and a registry row in
 * interrupted_operation, whose step later calls move on. Run rows are kept per run, the registry
 * row per document, so calls given a run id look up its document first. Claims live in one
 * mutex-guarded set in memory and last as long as their guard object.
 */
#include "memory/documents.h"

#include <mutex>
#include <set>
#include <utility>

#include "at_rest/protected_files.h"
#include "db/sql_ids.h"
#include "own_folder.h"
#include "db/tx.h"
#include "memory/document_search.h"
#include "memory/ingest.h"
#include "memory/rules.h"
#include "records/checks.h"
#include "sync/peers.h"

namespace tolvar::memory {

namespace fs = std::filesystem;

namespace {

const std::string& now() { return now_sql(); }

// A text shorter than the prefix is no special case: substr stops at the end and the comparison
// fails.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The pairs are (normalised store path, content hash). The mutex must be held for every look at or
// change to the set.
struct Claims {
    std::mutex mutex;
    std::set<std::pair<std::string, std::string>> held;
};
Claims& claims() {
    static Claims* set = new Claims;  // outlives every guard, static ones included
    return *set;
}

}  // namespace

// This and now_sql are SQL expressions to splice into a statement, not values: SQLite works out
// the id or time when the statement runs.
const std::string& id_sql() {
    static const std::string sql(db::uuid_v4_sql);
    return sql;
}
const std::string& now_sql() {
    static const std::string sql(db::now_sql);
    return sql;
}

// UTF-8 continuation bytes have the form 10xxxxxx. In "é" (C3 A9) positions 0 and 2 are
// boundaries, 1 is not, and 3 lies outside the text.
bool is_char_boundary(std::string_view text, std::size_t at) {
    return at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

// Origins that begin with brought_prefix do not count as chat.
bool is_chat_origin(std::string_view origin) {
    return starts_with(origin, chat_message_prefix) || starts_with(origin, photo_prefix) ||
           starts_with(origin, typed_prefix);
}

// The copy is named by the bare id without an extension, so its format has to be told from the
// row's origin, as stored_copy_limit does.
Result<fs::path> stored_copy_path(const inference::DataPaths& paths, std::string_view document_id) {
    if (!is_file_name_id(document_id))
        return std::unexpected(CoreError::storage("a document id that cannot name a file"));
    return paths.source_documents / std::string(document_id);
}

std::uint64_t stored_copy_limit(std::string_view origin) {
    return size_limit(document_search::format_from_name(origin));
}

Result<std::string> new_row_id(db::Connection& conn) {
    auto id = TRY(conn.query_value<std::string>("SELECT " + id_sql()));
    if (!id) return std::unexpected(CoreError::storage("no id came back"));
    return *id;
}

Result<> write_stored_copy(db::Connection& conn, const inference::DataPaths& paths, std::string_view document_id,
                           const IngestRequest& request, std::string_view content_hash) {
    // The fields are checked before the disk is touched, so a refused request leaves no file.
    TRY(records::check(source_document_rules,
                       {{"origin", request.origin}, {"corpus_class", request.corpus_class}, {"sensitivity", request.sensitivity}},
                       sync::wall_now_ms(),
                       [](std::string_view, std::string reason) { return CoreError(errors::DocumentReadFailed{std::move(reason)}); }));
    auto path = TRY(stored_copy_path(paths, document_id));
    auto folder = own_folder::open(paths.source_documents);
    if (!folder) return std::unexpected(CoreError::storage("opening the source-documents folder: " + folder.error().message()));
    // The file is written by name inside the folder opened above, and before the row: a stop
    // between the two leaves a copy without a row, not a row without its copy.
    if (auto written = at_rest::write_protected_synced_in(folder->fd(), path.filename().string(), request.file_bytes);
        !written)
        return std::unexpected(CoreError::storage("writing the stored copy: " + written.error().message));
    // The state is 'ingested' from the start, so passages of this document count for search and
    // embedding as soon as they are indexed.
    TRY(conn.execute("INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, "
                     "ingested_at) VALUES (?1, ?2, ?3, ?4, ?5, 'ingested', " + now() + ")",
                     document_id, content_hash, request.origin, request.corpus_class, request.sensitivity));
    return {};
}

// Delete and insert rather than update: the document has one registry row afterwards, with a new
// id and a new started_at, whatever an earlier run left.
Result<> record_extraction_step(db::Connection& conn, std::string_view document_id, std::string_view step) {
    TRY(conn.execute("DELETE FROM interrupted_operation WHERE operation_type = 'extraction_run' AND entity_id = ?1",
                     document_id));
    TRY(conn.execute("INSERT INTO interrupted_operation (id, operation_type, entity_id, last_completed_step, "
                     "started_at, updated_at) VALUES (" + id_sql() + ", 'extraction_run', ?1, ?2, " + now() + ", " +
                     now() + ")",
                     document_id, step));
    return {};
}

// The run row and the registry row are committed together, so a stop in between cannot leave a
// started run that the registry does not show. The id is made inside the statement, hence
// RETURNING.
Result<std::string> start_extraction_run(db::Connection& conn, std::string_view document_id,
                                         const IngestRequest& request) {
    auto tx = TRY(db::Tx::immediate(conn));
    auto run = TRY(conn.query_value<std::string>(
        "INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, status, ended_at) "
        "VALUES (" + id_sql() + ", ?1, ?2, ?3, " + now() + ", 'started', NULL) RETURNING id",
        document_id, request.extractor_version, request.model_id));
    if (!run) return std::unexpected(CoreError::storage("the run insert answered no id"));
    TRY(record_extraction_step(conn, document_id, "started"));
    TRY(tx.commit());
    return *run;
}

// Changes an existing registry row and nothing else; without one it still succeeds.
// stop_extraction_run leaves this step in place.
Result<> mark_candidates_pending(db::Connection& conn, std::string_view document_id) {
    TRY(conn.execute("UPDATE interrupted_operation SET last_completed_step = 'candidates_pending', updated_at = " +
                     now() + " WHERE operation_type = 'extraction_run' AND entity_id = ?1",
                     document_id));
    return {};
}

// Closes the run and marks its document's registry row in one transaction. An unknown run id
// changes nothing and is no error.
Result<> fail_extraction_run(db::Connection& conn, std::string_view run_id) {
    auto tx = TRY(db::Tx::immediate(conn));
    TRY(conn.execute("UPDATE extraction_run SET status = 'failed', ended_at = " + now() + " WHERE id = ?1", run_id));
    TRY(conn.execute("UPDATE interrupted_operation SET last_completed_step = 'failed', updated_at = " + now() +
                     " WHERE operation_type = 'extraction_run' AND entity_id = "
                     "(SELECT source_document_id FROM extraction_run WHERE id = ?1)",
                     run_id));
    return tx.commit();
}

// Touches the registry row, not the extraction_run row. A document at 'started' becomes 'stopped',
// while one at 'candidates_pending' or 'done' keeps its step, so a late stop does not hide work
// already finished. An unknown run is no error.
Result<> stop_extraction_run(db::Connection& conn, std::string_view run_id) {
    auto document = TRY(conn.query_value<std::string>("SELECT source_document_id FROM extraction_run WHERE id = ?1",
                                                      run_id));
    if (!document) return {};
    TRY(conn.execute("UPDATE interrupted_operation SET last_completed_step = 'stopped', updated_at = " + now() +
                     " WHERE operation_type = 'extraction_run' AND entity_id = ?1 AND last_completed_step NOT IN "
                     "('candidates_pending', 'done')",
                     *document));
    return {};
}

// Runs with the same run_at are told apart by rowid, the higher one being taken as the later. A
// document without runs answers false.
Result<bool> latest_run_is_instant(db::Connection& conn, std::string_view document_id) {
    auto tag = TRY(conn.query_value<std::string>(
        "SELECT extractor_version FROM extraction_run WHERE source_document_id = ?1 ORDER BY run_at DESC, rowid DESC "
        "LIMIT 1",
        document_id));
    return tag && *tag == instant_extractor;
}

// Looks at all runs, not just the last: after an instant run followed by one of another extractor
// this answers true and latest_run_is_instant false.
Result<bool> document_has_instant_run(db::Connection& conn, std::string_view document_id) {
    auto any = TRY(conn.query_value<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM extraction_run WHERE source_document_id = ?1 AND extractor_version = ?2)",
        document_id, instant_extractor));
    return any.value_or(0) != 0;
}

// Gives the origin whatever the document's state; an empty answer means there is no such row.
Result<std::optional<std::string>> interrupted_extraction_origin(db::Connection& conn, std::string_view document_id) {
    return TRY(conn.query_value<std::string>("SELECT origin FROM source_document WHERE id = ?1", document_id));
}

// One deleted document with this origin is enough, even if another with the same origin is still
// ingested.
Result<bool> origin_is_deleted(db::Connection& conn, std::string_view origin) {
    auto any = TRY(conn.query_value<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM source_document WHERE origin = ?1 AND state = 'deleted')", origin));
    return any.value_or(0) != 0;
}

// The path is normalised as text, so "/a/./b" and "/a/b" are one store, but links are not
// followed: a store has to be named by the same path each time. The lookup and the insert are one
// step under the lock, so of two callers at once one gets the claim.
Result<ExtractionGuard> ExtractionGuard::claim(const fs::path& store, std::string_view content_hash) {
    std::string key = store.lexically_normal().string();
    auto& set = claims();
    std::lock_guard lock(set.mutex);
    if (!set.held.emplace(key, std::string(content_hash)).second)
        return std::unexpected(CoreError(errors::ExtractionInProgress{}));
    return ExtractionGuard(std::move(key), std::string(content_hash));
}

// The answer can be out of date as soon as the lock is released; whoever means to extract must
// call claim and act on its result.
bool ExtractionGuard::claimed(const fs::path& store, std::string_view content_hash) {
    auto& set = claims();
    std::lock_guard lock(set.mutex);
    return set.held.contains({store.lexically_normal().string(), std::string(content_hash)});
}

// The source gives up its live flag, so its destructor releases nothing. Without that, handing the
// guard out of claim would drop the pair when the temporary is destroyed.
ExtractionGuard::ExtractionGuard(ExtractionGuard&& other) noexcept
    : store_(std::move(other.store_)), hash_(std::move(other.hash_)), live_(std::exchange(other.live_, false)) {}

// Frees the pair on every way out of the owner's scope, errors included.
ExtractionGuard::~ExtractionGuard() {
    if (!live_) return;
    auto& set = claims();
    std::lock_guard lock(set.mutex);
    set.held.erase({store_, hash_});
}

}  // namespace tolvar::memory
