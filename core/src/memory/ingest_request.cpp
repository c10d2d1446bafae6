/*
 * Turns the page's JSON request, a person's typed text or a bare file name into the values
 * ingestion starts from. The JSON reader checks field by field and returns the first error it
 * meets, so a request is either filled completely or not handed out. Format and corpus words are
 * matched against fixed tables, and a match comes back as a table position. The last function goes
 * the other way and writes progress as JSON for the page.
 */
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
    // Reached only when the enum holds a value outside its named ones, which a cast can produce.
    return "plain_text";
}

std::optional<IngestFormat> guess_document_format_from_name(std::string_view name) {
    auto trimmed = utf8::trim(name);
    if (trimmed.empty()) return std::nullopt;
    std::string lowered = ascii::lower(trimmed);
    // The dot belongs to the ending, so a file called just "md" guesses to none. " Notes.MD " is
    // trimmed and lowered to "notes.md" and gives markdown.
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

namespace {

// The order must follow IngestFormat: the reader casts the matched position straight to the enum,
// so "docx" at position 3 becomes IngestFormat::docx. Swapping two words here would silently swap
// formats.
constexpr std::array<std::string_view, 5> format_names{"plain_text", "markdown", "pdf_text_layer", "docx", "audio"};
constexpr std::array<std::string_view, 3> corpus_names{"synthetic", "adversarial", "personal"};

}  // namespace

IngestRequest personal_text(std::string_view text, std::string origin, std::string_view extractor_version,
                            std::string_view model_id) {
    IngestRequest request;
    // The bytes are taken over unchanged, with no trimming, so the same text gives the same file
    // bytes.
    request.file_bytes.assign(text.begin(), text.end());
    request.format = IngestFormat::plain_text;
    request.origin = std::move(origin);
    request.corpus_class = "personal";
    request.sensitivity = "personal";
    request.extractor_version = std::string(extractor_version);
    request.model_id = std::string(model_id);
    return request;
}

json::Parsed<IngestRequest> read_ingest_request(const json::Value& value) {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct IngestRequest"));
    IngestRequest r;
    auto bytes = value.find("fileBytes");
    if (bytes == value.end()) return std::unexpected(json::JsonError{"missing field `fileBytes`"});
    if (!bytes->is_array()) return std::unexpected(json::invalid_type(*bytes, "a sequence"));
    r.file_bytes.reserve(bytes->size());
    for (const auto& b : *bytes) {
        // A negative number or a fraction fails the unsigned test and 256 fails the range, so the
        // cast below cannot cut a value short.
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
            return std::unexpected(json::invalid_type(b, "u8"));
        r.file_bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    auto format = value.find("format");
    if (format == value.end()) return std::unexpected(json::JsonError{"missing field `format`"});
    auto format_index = json::read_unit_variant(*format, format_names);
    if (!format_index) return std::unexpected(format_index.error());
    r.format = static_cast<IngestFormat>(*format_index);
    auto corpus = value.find("corpusClass");
    if (corpus == value.end()) return std::unexpected(json::JsonError{"missing field `corpusClass`"});
    auto corpus_index = json::read_unit_variant(*corpus, corpus_names);
    if (!corpus_index) return std::unexpected(corpus_index.error());
    // Unlike the format, the corpus class is kept as its word, copied from the table and not from
    // the input.
    r.corpus_class = std::string(corpus_names[*corpus_index]);
    // Pairs a JSON key with the member it fills. The list order decides which missing string is
    // reported first.
    for (auto [name, field] : {std::pair{"origin", &r.origin}, {"sensitivity", &r.sensitivity},
                               {"extractorVersion", &r.extractor_version}, {"modelId", &r.model_id}}) {
        auto text = json::required_string(value, name);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    // The origin is the document's name as the list shows it, and it names a file.
    r.origin = utf8::shown(r.origin);
    return r;
}

json::Value to_json(const IngestProgress& progress) {
    json::Value out = json::Value::object();
    out["part"] = progress.part;
    out["of"] = progress.of;
    out["unit"] = progress.unit == IngestProgressUnit::Part ? "part" : "page";
    return out;
}

}  // namespace tolvar::memory
