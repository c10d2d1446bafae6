// memory::profile: the always-on profile, one short text about the person
// built from the active memories allowed in answers and kept in the single
// row of memory_profile. Rule: the row is rebuilt inside the caller's
// transaction, never per prompt, and never passes 300 approximate tokens.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::memory::profile {

// The byte length divided by 4, rounded up.
std::size_t approx_tokens(std::string_view text);

// The profile text and the ids of the memories written into it, or nothing
// when no memory is eligible. Pure read.
Result<std::optional<std::pair<std::string, std::vector<std::string>>>> build(db::Connection& conn);

// Writes row 1 from build(), or deletes it when there is nothing to say.
Result<void> rebuild(db::Connection& conn);

}  // namespace tolvar::memory::profile
