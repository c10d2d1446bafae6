// Bringing memories from another AI app: the paste is screened line by line
// (key blocks and secrets never reach the store), stored as one personal
// source document, read by the list parser or the local model, and its
// pending candidates answered as a preview with their known matches.
//
// One rule: nothing becomes a memory here; a paste brought again answers
// the candidates it already has, or a new run once they were all decided.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/bring_preview.h"
#include "chat/service/service.h"
#include "memory/ingest.h"
#include "memory/source_app.h"

namespace tolvar::chat::service {

inline constexpr std::string_view bring_extractor = "bring-1";
inline constexpr std::size_t bring_max_chars = 20000;

// The paste's non-blank lines without the refused ones, and how many were refused.
struct ScreenedPaste {
    std::vector<std::string_view> kept;
    std::uint32_t refused = 0;
};
// A key block runs from a line holding "-----BEGIN" to the next line (the
// same one included) holding "-----END", or to the last line; any other
// non-blank line is refused when the secret scan flags it. Each refused
// line takes out the first equal line not taken out yet.
ScreenedPaste screen_paste(std::string_view text);

// Stores one text as a source document (or finds the one with its bytes).
using DocumentPreparer = std::function<Result<memory::Prepared>(const memory::IngestRequest& request)>;
// The memory core's own preparation on the service's store.
DocumentPreparer store_preparer(Inner& inner);

Result<bring::BringPreview> bring_memories_worker(Inner& inner, std::string_view request_id, std::string_view text,
                                                  memory::SourceApp app, const DocumentPreparer& prepare);

}  // namespace tolvar::chat::service
