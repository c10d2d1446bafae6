/*
 * Finds the record rules of a synced table by comparing its name with that of each kind's own
 * rules, one after another.
 */
#include "sync/rules.h"

#include "assistants/rules.h"
#include "chat/rules.h"
#include "ledger/rules.h"
#include "memory/rules.h"
#include "schedules/rules.h"
#include "settings/rules.h"

namespace tolvar::sync {

const records::Table* record_rules(std::string_view table) {
    // Holds pointers to the tables the kinds own, so nothing is copied and a caller must not free
    // what it gets.
    static const records::Table* const all[] = {
        &chat::thread_rules,
        &chat::message_rules,
        &chat::thread_tag_rules,
        &assistants::assistant_rules,
        &memory::source_document_rules,
        &memory::document_passage_rules,
        &memory::extraction_run_rules,
        &memory::candidate_rules,
        &memory::memory_rules,
        &memory::memory_version_rules,
        &memory::correction_event_rules,
        &ledger::commitment_rules,
        &ledger::commitment_history_rules,
        &ledger::relies_on_rules,
        &ledger::commitment_suggestion_rules,
        &ledger::person_alias_rules,
        &ledger::consequence_item_rules,
        &ledger::correction_affected_commitment_rules,
        &ledger::correction_unchecked_commitment_rules,
        &settings::setting_rules,
        &schedules::schedule_rules,
    };
    for (const auto* rules : all)
        if (rules->name == table) return rules;
    // None is an ordinary answer: rewound_dates in the SQLite store takes it as a table with no
    // dates to rewrite.
    return nullptr;
}

}  // namespace tolvar::sync
