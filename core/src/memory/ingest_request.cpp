#include "memory/ingest_request.h"

#include <array>
#include <utility>

#include "ascii.h"
#include "utf8.h"

namespace tolvar::memory {

std::string_view format_word(IngestFormat format) {
    switch (format) {
        case IngestFormat::plain_text: return "plain_text";
        case IngestFormat::markdown: return "markdown";
        case IngestFormat::pdf_text_layer: return "pdf_text_layer";
        case IngestFormat::docx: return "docx";
        case IngestFormat::audio: return "audio";
    }
    return "plain_text";
}

std::optional<IngestFormat> guess_document_format_from_name(std::string_view name) {
    auto trimmed = utf8::trim(name);
    if (trimmed.empty()) return std::nullopt;
    std::string lowered = ascii::lower(trimmed);
    static constexpr std::array<std::pair<std::string_view, IngestFormat>, 12> endings{{
        {".txt", IngestFormat::plain_text},
        {".md", IngestFormat::markdown},
        {".markdown", IngestFormat::markdown},
        {".pdf", IngestFormat::pdf_text_layer},
        {".docx", IngestFormat::docx},
        {".m4a", IngestFormat::audio},
        {".mp3", IngestFormat::audio},
        {".wav", IngestFormat::audio},
        {".ogg", IngestFormat::audio},
        {".flac", IngestFormat::audio},
        {".aac", IngestFormat::audio},
        {".webm", IngestFormat::audio},
    }};
    for (auto [ending, format] : endings)
        if (lowered.ends_with(ending)) return format;
    return std::nullopt;
}

}  // namespace tolvar::memory
