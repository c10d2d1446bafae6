// One document to ingest, as the page sends it, and the guess of a
// document's format from its file name.
//
// One rule: the format is judged from the name's ending alone, ASCII case
// ignored; a name the app cannot read guesses to none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace tolvar::memory {

enum class IngestFormat : std::uint8_t { plain_text, markdown, pdf_text_layer, docx, audio };

std::string_view format_word(IngestFormat format);

// Members in the page's declaration order.
struct IngestRequest {
    std::vector<std::uint8_t> file_bytes;
    IngestFormat format = IngestFormat::plain_text;
    std::string origin;
    std::string sensitivity;
    std::string corpus_class;
    std::string extractor_version;
    std::string model_id;
};

// What the person wrote, taken in as a personal plain-text document.
IngestRequest personal_text(std::string_view text, std::string origin, std::string_view extractor_version,
                            std::string_view model_id);

std::optional<IngestFormat> guess_document_format_from_name(std::string_view name);

// The "request" argument of the ingest command, camelCase keys; other keys
// are ignored. The corpus class is a string or a one-key map.
json::Parsed<IngestRequest> read_ingest_request(const json::Value& value);

enum class IngestProgressUnit : std::uint8_t { Part, Page };
struct IngestProgress {
    std::uint32_t part = 0;  // 1-based
    std::uint32_t of = 0;
    IngestProgressUnit unit = IngestProgressUnit::Part;
    friend bool operator==(const IngestProgress&, const IngestProgress&) = default;
};
// {"part":…,"of":…,"unit":"part"|"page"}
json::Value to_json(const IngestProgress& progress);

}  // namespace tolvar::memory
