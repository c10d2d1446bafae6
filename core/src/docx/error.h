// docx::DocxError: the four ways reading a Word file's text fails, each with
// the sentence callers show (the attachment store and document ingestion
// wrap it in their own CoreError).
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvar::docx {

enum class DocxError : std::uint8_t {
    damaged,    // the container or the XML is broken or uses something unsupported
    no_body,    // no "word/document.xml", or no body element in it
    too_large,  // the document part unpacks past unpacked_limit
    no_text,    // the text is blank
};

std::string_view message(DocxError error);

// The largest document part that is unpacked.
inline constexpr std::uint64_t unpacked_limit = 20'971'520;

}  // namespace tolvar::docx
