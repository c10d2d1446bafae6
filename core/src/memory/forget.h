// memory::forget: removing one memory, source document, commitment or
// candidate everywhere its words were kept, in one purge transaction under
// the forget barrier, recorded in a deletion_record and the interrupted-
// operation registry so a cut-off Forget is finished later.
//
// One rule: the store's lock is held to read the closure and to purge, never
// while the barrier waits for readers, so a reply that guards the target can
// keep storing its batches until it leaves. The clean-up of the file
// (forget_cleanup.h) runs after the purge, one locked step at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "db/sqlite.h"
#include "inference/data_paths.h"
#include "json.h"

namespace tolvar::memory {

enum class EntityKind : std::uint8_t { memory, source_document, commitment, candidate };

// What a forgotten memory leaves of its sources: the proposals its versions
// came from, and those they were released from, keep no words, and the said
// documents nothing else still comes from are retired. A forget runs it; so
// does sync wherever a forgotten memory comes to name a source, the link or
// the forget having arrived from elsewhere.
Result<> forget_memory_sources(db::Connection& conn, std::string_view memory_id);
// A document's words outside its memories go: its passages with their index
// rows and vectors, and its proposals' texts; it is deleted, keeping of its
// name and hash what retired_document_value leaves. A forget runs it; so does
// sync for a retired document and what arrives for one.
Result<> retire_document(db::Connection& conn, std::string_view document_id);
// A version linked to its source on two devices apart names one source once
// the two meet; the proposal the other link named is no one's source, so it
// keeps no words, and its said document goes as a forget's orphan does: the
// memory's words are then only where a forget of it finds them. Sync runs it
// on every device that meets the two links, alike.
Result<> release_given_way_source(db::Connection& conn, std::string_view candidate_id);

std::string_view text_of(EntityKind kind);
std::optional<EntityKind> entity_kind_from_text(std::string_view text);
// The string, or a map whose one member names the kind with no content.
json::Parsed<EntityKind> read_entity_kind(const json::Value& value);
json::Value to_json(EntityKind kind);

// "kind:id", the Forget's key in the interrupted-operation registry.
std::string forget_key(EntityKind kind, std::string_view id);

// The candidates memory ?1's versions were taken from, as a query.
inline constexpr std::string_view own_candidates_sql =
    "SELECT origin_ref FROM memory_version WHERE memory_id = ?1 AND origin_kind = 'extraction' AND origin_ref IS NOT "
    "NULL";

// The first column of every row of sql with ?1 = param, in the statement's order.
Result<std::vector<std::string>> query_ids(db::Connection& conn, std::string_view sql, std::string_view param);
Result<std::optional<std::string>> find_deletion_record(db::Connection& conn, EntityKind kind, std::string_view id);
// The other not-deleted occurrences of the commitment's repeating series, by id.
Result<std::vector<std::string>> live_series_members(db::Connection& conn, std::string_view commitment_id);

// The kind's not-found error when the target is gone, CandidateNotForgettable
// for a pending or accepted candidate.
Result<> check_target(db::Connection& conn, EntityKind kind, std::string_view id);
// check_target, and ExtractionInProgress for a document being read.
Result<> check_forget_allowed(db::Connection& conn, const std::filesystem::path& db_file, EntityKind kind,
                              std::string_view id);
// The ids the forget barrier holds: sorted, without duplicates.
Result<std::vector<std::string>> target_closure(db::Connection& conn, EntityKind kind, std::string_view id);

// The file documents (not chat, photo, typed or brought texts) of the
// memory's extracted versions that are not deleted; the store's row order.
Result<std::vector<std::string>> memory_file_documents(db::Connection& conn, std::string_view memory_id);

// The purge transaction; answers the deletion record id. Not for callers
// outside the Forget.
Result<std::string> commit_forget(db::Connection& conn, const std::filesystem::path& db_file, EntityKind kind,
                                  std::string_view id, std::string_view row_id);

// A Forget that reached (or had reached) its purge: what its clean-up needs.
struct ForgetCommitted {
    std::string record_id;
    std::string row_id;
    std::string step;  // the registry step the clean-up continues from
};

// Steps up to the purge and the prompt-cache clearing; the clean-up is the
// caller's (complete_forget, now or on a background job). A target whose
// earlier Forget stopped after its purge answers that Forget's record.
Result<ForgetCommitted> forget_purge(db::ChatDb& db, const inference::DataPaths& paths, EntityKind kind,
                                     std::string_view id);

struct CleanupOptions;

// forget_purge, then the whole clean-up on this thread; the deletion record
// id. A clean-up that stops early or fails still answers the record.
Result<std::string> forget(db::ChatDb& db, const inference::DataPaths& paths, EntityKind kind, std::string_view id);
Result<std::string> forget(db::ChatDb& db, const inference::DataPaths& paths, EntityKind kind, std::string_view id,
                           const CleanupOptions& options);

}  // namespace tolvar::memory
