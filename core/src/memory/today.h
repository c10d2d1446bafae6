// memory::today: the memories added or corrected since a moment, newest
// wording first, for the Today view.
//
// One rule: a memory is listed once, at the time of its current version; a
// memory under Forget is left out, never an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"

namespace tolvar::memory::today {

struct MemoryChange {
    std::string memory_id;
    std::string text;
    MemoryKind kind{};
    bool corrected = false;  // "corrected" when the current version supersedes one, else "added"
    std::string source;
    std::int64_t at = 0;
};
json::Value to_json(const std::vector<MemoryChange>& changes);

Result<std::vector<MemoryChange>> changes_since(db::Connection& conn, std::int64_t since, std::uint32_t limit);

}  // namespace tolvar::memory::today
