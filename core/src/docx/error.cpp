/*
 * Maps each error to a fixed sentence; the views point at string literals, so they stay valid for
 * the whole run.
 */
#include "docx/error.h"

namespace tolvar::docx {

std::string_view message(DocxError error) {
    switch (error) {
        case DocxError::damaged: return "cannot read text from that Word file: the file is damaged";
        case DocxError::no_body: return "cannot read text from that Word file: it has no document body";
        case DocxError::too_large: return "that Word file is too large to read";
        case DocxError::no_text: return "that Word file has no text, so there is nothing to read";
    }
    // Reached only by a value outside the enumerators.
    return "cannot read text from that Word file: the file is damaged";
}

}  // namespace tolvar::docx
