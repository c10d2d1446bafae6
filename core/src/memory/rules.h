// The rules of the memory records' columns (documents, their passages and
// extraction runs, candidates, memories, their versions and corrections),
// for the app's own writers, sync and restore alike.
#pragma once

#include "records/checks.h"

namespace tolvar::memory {

extern const records::Table source_document_rules;
extern const records::Table document_passage_rules;
extern const records::Table extraction_run_rules;
extern const records::Table candidate_rules;
extern const records::Table memory_rules;
extern const records::Table memory_version_rules;
extern const records::Table correction_event_rules;

}  // namespace tolvar::memory
