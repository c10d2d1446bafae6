// What a Forget would take away, counted without writing anything: the chat
// replies that cited the memories that go and their meaning-search vectors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::memory {

// Assistant replies in non-private threads citing one of the memories; a
// reference that came only from the always-on profile without matching the
// question does not count, and each reply counts once.
Result<std::uint32_t> count_answers_citing(db::Connection& conn, const std::vector<std::string>& memory_ids);
// The memory_vector rows of the memories.
Result<std::uint32_t> count_search_vectors(db::Connection& conn, const std::vector<std::string>& memory_ids);

}  // namespace tolvar::memory
