// Candidate proposals made from chat turns.
//
// Only the hook thread deletion calls is here for now: the candidate tables
// and their decisions come with the memory core's candidate work, and until
// then there is nothing pending to reject.
#pragma once

#include <cstdint>
#include <string_view>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::memory {

// Inside the caller's transaction: rejects and purges the pending proposals
// of the thread's messages whose text is sensitive; answers how many.
Result<std::uint64_t> reject_thread_candidates_tx(db::Connection& conn, std::string_view thread_id);

}  // namespace tolvar::memory
