// The rules of the memory records' columns (documents, their passages and
// extraction runs, candidates, memories, their versions and corrections),
// for the app's own writers, sync and restore alike.
#pragma once

#include <optional>
#include <string_view>

#include "records/checks.h"

namespace tolvar::memory {

extern const records::Table source_document_rules;
extern const records::Table document_passage_rules;
extern const records::Table extraction_run_rules;
extern const records::Table candidate_rules;
extern const records::Table memory_rules;
extern const records::Table memory_version_rules;
extern const records::Table correction_event_rules;

// A memory's wording and a correction's reason as the person typed them,
// held to the rules a version from elsewhere is: past a bound it is TooLong,
// with a hidden character it is UnshownCharacters. Typed text is refused,
// never changed; text the app takes from a chat or a file is made shown
// (utf8::shown as a paragraph) before it reaches these rules.
Result<> check_typed(std::string_view content, std::optional<std::string_view> reason = std::nullopt);

}  // namespace tolvar::memory
