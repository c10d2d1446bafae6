// The rules of the personal ledger's records' columns (commitments, their
// history and links, suggestions, people and the consequences of a
// correction), for the ledger's own writers, sync and restore alike.
#pragma once

#include <cstdint>
#include <vector>

#include "json.h"
#include "records/checks.h"

namespace tolvar::ledger {

extern const records::Table commitment_rules;
extern const records::Table commitment_history_rules;
extern const records::Table relies_on_rules;
extern const records::Table commitment_suggestion_rules;
extern const records::Table person_alias_rules;
extern const records::Table consequence_item_rules;
extern const records::Table correction_affected_commitment_rules;
extern const records::Table correction_unchecked_commitment_rules;

// A stored note list held to the note rule entry by entry: the entries that
// pass, in the order written (an old marker's index renumbered to follow its
// note), within the list's byte bound by keeping the earliest by stamp and
// then author; and those left out, as they were written. Not an array at all
// drops the whole value.
struct NoteListRepair {
    json::Value kept;
    std::vector<json::Value> dropped;
};
NoteListRepair keep_valid_notes(const json::Value& list, std::int64_t now_ms);

}  // namespace tolvar::ledger
