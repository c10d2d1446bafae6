// memory::proposals: candidates made outside ingestion (one chat text at a
// time), the questions capture and ingestion ask about a document's
// candidates and runs, and the retiring of sensitive chat proposals when
// their chat goes away.
//
// One rule: a proposal that is empty, uncertain, too long, off a character
// boundary or holds a secret is dropped without a trace.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::memory {

// start and end are byte offsets into text.
Result<std::optional<std::string>> propose_text_candidate(db::Connection& conn, std::string_view document_id,
                                                          std::string_view run_id, std::string_view text,
                                                          std::size_t start, std::size_t end,
                                                          std::optional<MemoryKind> kind);
// Rejects and purges the pending chat proposals whose text is sensitive, of
// the thread's messages or, without a thread, of every chat; answers how
// many. The _tx form runs inside the caller's transaction.
Result<std::uint64_t> reject_thread_candidates(db::Connection& conn, std::optional<std::string_view> thread_id);
Result<std::uint64_t> reject_thread_candidates_tx(db::Connection& conn, std::optional<std::string_view> thread_id);

Result<bool> document_already_decided(db::Connection& conn, std::string_view document_id, std::string_view origin,
                                      std::string_view model_id);
Result<bool> document_has_kept_memory(db::Connection& conn, std::string_view document_id);

struct InstantProposals {
    std::set<std::string, std::less<>> wordings;  // normalised
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
};
Result<InstantProposals> instant_proposals(db::Connection& conn, std::string_view document_id);
Result<bool> run_has_extractor(db::Connection& conn, std::string_view run_id, std::string_view extractor_version);

}  // namespace tolvar::memory
