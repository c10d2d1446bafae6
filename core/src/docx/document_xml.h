// docx::document_text: the plain text of a WordprocessingML body part —
// paragraphs as lines, tabs and breaks inside runs kept, text only from
// text elements, everything else (properties, deleted runs, field
// instructions) dropped.
//
// One rule: the part is read as it stands, never expanded: a document that
// declares an entity, names one beyond the five predefined, or refers to a
// character that is not one is damaged.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "docx/error.h"

namespace tolvar::docx {

// `xml` must be valid UTF-8 (a byte-order mark at the start is skipped).
std::expected<std::string, DocxError> document_text(std::string_view xml);

}  // namespace tolvar::docx
