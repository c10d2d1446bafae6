// The rules of the personal ledger's records' columns (commitments, their
// history and links, suggestions, people and the consequences of a
// correction), for the ledger's own writers, sync and restore alike.
#pragma once

#include "records/checks.h"

namespace tolvar::ledger {

extern const records::Table commitment_rules;
extern const records::Table commitment_history_rules;
extern const records::Table relies_on_rules;
extern const records::Table commitment_suggestion_rules;
extern const records::Table person_alias_rules;
extern const records::Table consequence_item_rules;
extern const records::Table correction_affected_commitment_rules;

}  // namespace tolvar::ledger
