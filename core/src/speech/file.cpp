#include "speech/file.h"

#include "memory/ingest_request.h"

namespace tolvar::speech::file {

bool is_audio_file_name(std::string_view name) {
    // The endings ingestion reads as recordings; the recogniser names no others.
    return memory::guess_document_format_from_name(name) == memory::IngestFormat::audio;
}

}  // namespace tolvar::speech::file
