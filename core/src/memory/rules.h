// The rules of the memory records' columns (documents, their passages and
// extraction runs, candidates, memories, their versions and corrections),
// for the app's own writers, sync and restore alike.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "records/checks.h"

namespace tolvar::memory {

extern const records::Table source_document_rules;
extern const records::Table document_passage_rules;
extern const records::Table extraction_run_rules;
extern const records::Table candidate_rules;
extern const records::Table memory_rules;
extern const records::Table memory_version_rules;
extern const records::Table correction_event_rules;

// How the origin of a document made from what the person said begins (a
// chat turn, a photo in a chat, a text typed into Remember, a brought
// conversation): every other document is a file.
inline constexpr std::array<std::string_view, 4> said_origin_prefixes{"chat message ", "photo in message ",
                                                                      "typed in Remember ", "brought from "};

// What a forgotten document keeps of one of its insert-only columns, given
// the value it held ("content_hash" or "origin"; any other column as it
// was): a file loses its hash and its name, and a document made from what
// the person said keeps its origin, which only names where it came from. The forget and sync's merge of a retired row both
// hold a row to it, so a device keeps no forgotten file by name or hash
// whichever of them retired the row.
std::string retired_document_value(std::string_view column, std::string_view value);

// A memory's wording and a correction's reason as the person typed them,
// held to the rules a version from elsewhere is: past a bound it is TooLong,
// with a hidden character it is UnshownCharacters. Typed text is refused,
// never changed; text the app takes from a chat or a file is made shown
// (utf8::shown as a paragraph) before it reaches these rules.
Result<> check_typed(std::string_view content, std::optional<std::string_view> reason = std::nullopt);

// Makes shown the text a memory's wordings, corrections and proposals stored
// before these rules held them, as text the app takes is made shown: each
// column a later edit may change (a lane of its sync record) whose rule
// leaves out unshown characters (a line or a paragraph) and holds one loses
// them by utf8::shown in that column's form. A value
// that is not UTF-8, or holds nothing once they are gone, is left as it is,
// still refused and named. Rows change in place, so their provenance and
// history stay and their sync stamps and log move as a local edit moves
// them. Answers how many values changed.
Result<std::size_t> make_stored_text_shown(db::Connection& conn);

// One stored value of such a column made shown as make_stored_text_shown
// makes it, for text an older store held that arrives by another way (a
// backup restored); none where it stays as it is.
std::optional<std::string> stored_text_shown(const records::Table& table, std::string_view column,
                                             std::string_view value);

}  // namespace tolvar::memory
