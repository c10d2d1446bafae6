// memory::profile: the always-on profile, one short text about the person
// built from the active memories allowed in answers and kept in the single
// row of memory_profile. Rule: the row is rebuilt inside the caller's
// transaction, never per prompt, and never passes 300 approximate tokens.
#pragma once

#include <cstdint>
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

struct Profile {
    std::string text;
    std::uint64_t approx_tokens = 0;  // a negative stored count reads as 0
    std::string built_at;
    std::vector<std::string> memory_ids;  // empty when the stored list is broken
    friend bool operator==(const Profile&, const Profile&) = default;
};

// The stored row, or nothing when there is no profile.
Result<std::optional<Profile>> get(db::Connection& conn);

// The text cut to the budget by whole memory lines from the end, never
// ending on a header or title; with the number of memory lines kept, or
// nothing when none fits. Pure.
std::optional<std::pair<std::string, std::size_t>> trim_to_tokens(std::string_view text, std::size_t budget);

}  // namespace tolvar::memory::profile
