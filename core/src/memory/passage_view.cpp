// Opening a cited passage: the document text read again from its stored
// copy (or, for a recording or a PDF of pictures, rebuilt from its
// passages) with the passage's offsets checked against it.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "at_rest/protected_files.h"
#include "ascii.h"
#include "memory/document_search.h"
#include "memory/documents.h"
#include "memory/ingest.h"
#include "speech/file.h"
#include "utf8.h"

namespace tolvar::memory::document_search {

namespace fs = std::filesystem;

// A view that is not ready carries its status and nothing else, so offsets or text that failed the
// check never reach the reader. charStart and charEnd count bytes of the UTF-8 text, not
// characters.
json::Value to_json(const PassageView& view) {
    json::Value out = json::Value::object();
    switch (view.status) {
        case PassageView::Status::forgotten: out["status"] = "forgotten"; return out;
        case PassageView::Status::unreadable: out["status"] = "unreadable"; return out;
        case PassageView::Status::ready: break;
    }
    out["status"] = "ready";
    out["documentId"] = view.document_id;
    out["passageId"] = view.passage_id;
    out["fileName"] = view.file_name;
    out["text"] = view.text;
    out["charStart"] = view.char_start;
    out["charEnd"] = view.char_end;
    return out;
}

// Works on the lower-cased ending, so "Report.PDF" is read as a PDF. A name with no ending or an
// unlisted one falls through to plain text.
IngestFormat format_from_name(std::string_view origin) {
    const std::string lowered = ascii::lower(origin);
    if (lowered.ends_with(".md") || lowered.ends_with(".markdown")) return IngestFormat::markdown;
    if (lowered.ends_with(".pdf")) return IngestFormat::pdf_text_layer;
    if (lowered.ends_with(".docx")) return IngestFormat::docx;
    return IngestFormat::plain_text;
}

// Lays each passage at its own stored offsets in a buffer as long as the largest char_end.
// Passages 0 to 5 and 7 to 12 give 12 bytes with two spaces between them. An empty optional means
// there are no passages or they do not fit together; an error comes from the database.
Result<std::optional<std::string>> rebuild_text_from_passages(db::Connection& conn, std::string_view document_id) {
    struct Piece {
        std::string text;
        std::int64_t start;
        std::int64_t end;
    };
    std::vector<Piece> pieces;
    TRY(conn.for_each("SELECT text, char_start, char_end FROM document_passage WHERE source_document_id = ?1 ORDER BY "
                      "ordinal",
                      [&](const db::Statement& s) { pieces.push_back({s.text(0), s.int64(1), s.int64(2)}); },
                      document_id));
    if (pieces.empty()) return std::optional<std::string>{};
    std::int64_t size = 0;
    for (const auto& p : pieces) size = std::max(size, p.end);
    std::string text(static_cast<std::size_t>(size), ' ');
    for (const auto& p : pieces) {
        // The length has to equal the span exactly, or replace would grow or shrink the text and
        // shift the offsets of the passages after it.
        if (p.start < 0 || p.end < p.start || p.end > size ||
            static_cast<std::size_t>(p.end - p.start) != p.text.size())
            return std::optional<std::string>{};
        text.replace(static_cast<std::size_t>(p.start), p.text.size(), p.text);
    }
    // Where passages overlap, the later ordinal overwrites the earlier and could cut a multi-byte
    // character, so the joined text is checked as a whole.
    if (!utf8::is_valid(text)) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(text));
}

Result<std::string> stored_copy_text(const fs::path& stored_copies, std::string_view document_id,
                                     std::string_view origin) {
    // Checked before the id becomes part of a path.
    if (!is_file_name_id(document_id)) return std::unexpected(CoreError::storage("a document id that cannot name a file"));
    auto bytes = at_rest::read_protected_under(stored_copies.parent_path(), stored_copies.filename() / document_id,
                                               stored_copy_limit(origin));
    // A failed read is wrapped as DocumentReadFailed, while errors of read_document_text below go
    // out unchanged. open_document_passage depends on that to recognise OcrModelMissing.
    if (!bytes) return std::unexpected(CoreError(errors::DocumentReadFailed{"its stored copy: " + bytes.error().message}));
    auto read = TRY(read_document_text(format_from_name(origin), *bytes, no_transcriber(), {}, {}));
    return std::move(read.text);
}

Result<PassageView> open_document_passage(db::Connection& conn, const fs::path& stored_copies,
                                          std::string_view document_id, std::string_view passage_id) {
    struct Row {
        std::string text, id, document, state, origin;
        std::int64_t start = 0, end = 0;
    };
    std::optional<Row> row;
    // Both ids must match, so a passage id paired with another document finds no row.
    TRY(conn.for_each("SELECT p.text, p.id, p.char_start, p.char_end, sd.state, sd.origin, sd.id FROM document_passage "
                      "p JOIN source_document sd ON sd.id = p.source_document_id WHERE p.id = ?1 AND "
                      "p.source_document_id = ?2",
                      [&](const db::Statement& s) {
                          // The column numbers follow the SELECT and the values follow the field
                          // order of Row, so the two lists differ: sd.id is column 6 but the third
                          // field.
                          row = Row{s.text(0), s.text(1), s.text(6), s.text(4), s.text(5), s.int64(2), s.int64(3)};
                      },
                      passage_id, document_id));
    PassageView view;
    if (!row || row->state != "ingested") return view;
    // Set early so that each early return from here on reports unreadable. A missing row, or a
    // document not in the ingested state, has already returned above with the view untouched.
    view.status = PassageView::Status::unreadable;
    // The file is named by the id the store holds, never by the caller's text.
    if (!is_file_name_id(row->document)) return view;
    const fs::path copy = stored_copies / row->document;

    std::string text;
    // Answers false and leaves text alone when the passages cannot be joined; a database error
    // leaves the whole function through TRY.
    auto rebuild = [&]() -> Result<bool> {
        auto rebuilt = TRY(rebuild_text_from_passages(conn, row->document));
        if (rebuilt) text = std::move(*rebuilt);
        return rebuilt.has_value();
    };
    // A recording's words come from its passages, but its copy must still exist as a regular file,
    // or the passage counts as unreadable.
    if (speech::file::is_audio_file_name(row->origin)) {
        std::error_code ec;
        if (!fs::is_regular_file(copy, ec)) return view;
        if (!TRY(rebuild())) return view;
    } else {
        auto read = stored_copy_text(stored_copies, row->document, row->origin);
        if (read) {
            text = std::move(*read);
        } else if (read.error().is<errors::OcrModelMissing>()) {
            // A PDF of pictures: its text was recognised when it was added
            // and is kept only in its passages, not read again here.
            if (!TRY(rebuild())) return view;
        } else {
            return view;
        }
    }
    // Tested while still signed: a negative offset cast to size_t would turn into a huge position.
    if (row->start < 0 || row->end < row->start) return view;
    const auto start = static_cast<std::size_t>(row->start);
    const auto end = static_cast<std::size_t>(row->end);
    // The bound on end comes first because the later tests index into text. For start 4 and end 9
    // the passage must be 5 bytes long and equal text.substr(4, 5), so a copy that no longer
    // agrees with its passages is not shown with a wrong highlight.
    if (end > text.size() || !is_char_boundary(text, start) || !is_char_boundary(text, end) ||
        end - start != row->text.size() || std::string_view(text).substr(start, end - start) != row->text)
        return view;
    view.status = PassageView::Status::ready;
    view.document_id = row->document;
    view.passage_id = row->id;
    view.file_name = row->origin;
    view.text = std::move(text);
    view.char_start = start;
    view.char_end = end;
    return view;
}

}  // namespace tolvar::memory::document_search
