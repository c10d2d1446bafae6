// memory::use_in_answers: making a memory private (or usable again). A
// private memory stays listed, searchable, correctable and forgettable, but
// no prompt, profile or answer uses it, and the conversation so far lets go
// of it: citing replies lose the snippet, and replies that used it beyond
// the always-on profile are withheld with their questions.
//
// One rule: the switch, the withheld turns, the cleared summaries and the
// profile change in one governed write; a stored reference list SQLite
// cannot read is taken as citing nothing and left as it is.
#pragma once

#include <cstdint>
#include <string_view>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"
#include "memory/provenance.h"

namespace tolvar::memory {

struct UseInAnswersOutcome {
    MemoryDetail detail;
    std::uint32_t withheld_turns = 0;
};
// The detail's members, then "withheldTurns".
json::Value to_json(const UseInAnswersOutcome& outcome);

Result<UseInAnswersOutcome> set_use_in_answers(db::Connection& conn, std::string_view memory_id, bool use);
// In the caller's transaction: the number of replies withheld.
Result<std::uint32_t> withhold_citing_turns(db::Connection& conn, std::string_view memory_id);

}  // namespace tolvar::memory
