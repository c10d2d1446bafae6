// memory::ranking: re-orders retrieved memories for a prompt by score, the
// age of their current wording and how often answers used them.
//
// One rule: exempt memories keep their incoming order and always come last.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "memory/retrieval.h"

namespace tolvar::memory::ranking {

// now: a time text julianday() reads ("now" from the chat).
Result<std::vector<RetrievalHit>> rerank(db::Connection& conn, std::vector<RetrievalHit> hits, std::string_view now,
                                         const std::set<std::string, std::less<>>& exempt_memory_ids);

}  // namespace tolvar::memory::ranking
