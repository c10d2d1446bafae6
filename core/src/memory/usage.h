// memory::usage: which memories each chat answer used, so a memory's detail
// can say in how many answers it was used and when last.
//
// One rule: the snippet is the person's question cut to one short line,
// never the answer or the memory's words; a memory forgotten meanwhile gets
// no row, and a repeat write for the same answer replaces its row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"

namespace tolvar::memory::usage {

inline constexpr std::size_t snippet_chars = 80;

struct LastUse {
    std::string question;
    std::int64_t at = 0;
};
struct MemoryUsage {
    std::uint32_t answers = 0;
    std::optional<LastUse> last;
};
json::Value to_json(const MemoryUsage& usage);

// White space runs made one space; over 80 characters: 79 and "…".
std::string question_snippet(std::string_view question);

// One transaction for all the ids; nothing for an empty list.
Result<> record_usage(db::Connection& conn, std::string_view message_id, std::string_view question,
                      const std::vector<std::string>& memory_ids, std::int64_t at_ms);
Result<MemoryUsage> usage(db::Connection& conn, std::string_view memory_id);

// The wall clock in ms since the epoch, 0 before it.
std::int64_t now_ms();

}  // namespace tolvar::memory::usage
