/*
 * Unpacks the body part and turns it into text, the first failing step deciding the error.
 */
#include "docx/extract.h"

#include "docx/document_xml.h"
#include "docx/zip_entry.h"
#include "utf8.h"

namespace tolvar::docx {

std::expected<std::string, DocxError> extract_text(std::span<const std::uint8_t> bytes) {
    auto part = read_entry(bytes, "word/document.xml", unpacked_limit);
    if (!part) return std::unexpected(part.error());
    // document_text forces UTF-8 on its parser, so other bytes stop here.
    if (!utf8::is_valid(*part)) return std::unexpected(DocxError::damaged);
    return document_text(*part);
}

}  // namespace tolvar::docx
