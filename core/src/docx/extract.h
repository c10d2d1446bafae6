// docx::extract_text: the text of a Word document (.docx) from its bytes.
// Pure: bytes in, text or one of four errors out; no files, no database.
// The attachment store and document ingestion both read Word files here.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "docx/error.h"

namespace tolvar::docx {

// The text of "word/document.xml", untrimmed; the caller bounds the input's size.
std::expected<std::string, DocxError> extract_text(std::span<const std::uint8_t> bytes);

}  // namespace tolvar::docx
