/*
 * Turns a staged chat export into one stored document plus the candidates a model finds in it,
 * while a single process-wide slot holds the progress. install_job fills the slot; job_status and
 * cancel_job reach its job only by matching id. run_import works on the job it is handed: it reads
 * the export into a transcript, prepares that for storing, sends it through the extractor window
 * by window, then gives the joined candidates to ingest_document in one call. A raised stop is
 * noticed between conversations and around windows, and is also passed into the extractor.
 */
#include "memory/import_run.h"

#include <variant>

#include "memory/chat_import.h"
#include "memory/documents.h"
#include "pdf_text/page_reader.h"
#include "ocr/ocr.h"
#include "startup/disk_space.h"

namespace tolvar::memory::import_run {

namespace {

// Guards the slot pointer, not the job's status, which has its own mutex. Where both are held,
// this one is taken first.
std::mutex slot_mutex;
std::shared_ptr<ImportJob> slot;

// A phase missing from this test counts as ended, so a new working phase has to be added here or a
// second import could start during it.
bool running(const ImportStatus& s) { return s.phase == "reading" || s.phase == "extracting"; }

}  // namespace

json::Value to_json(const ImportStatus& s) {
    json::Value out = json::Value::object();
    out["phase"] = s.phase;
    out["conversations"] = s.conversations;
    out["userTurns"] = s.user_turns;
    out["leftOut"] = s.left_out;
    out["tooLarge"] = s.too_large;
    out["windowsDone"] = s.windows_done;
    out["windowsTotal"] = s.windows_total;
    out["documentId"] = json::or_null(s.document_id);
    return out;
}

Result<std::shared_ptr<ImportJob>> install_job(std::string_view import_id) {
    std::lock_guard lock(slot_mutex);
    // A job whose stop is raised no longer blocks, even if its phase still reads as running. Its
    // run can wind down on its own ImportJob after the slot has moved on, as long as the runner
    // holds the shared pointer.
    if (slot && !slot->cancel().is_cancelled() && running(slot->progress()))
        return std::unexpected(CoreError(errors::ExtractionInProgress{}));
    slot = std::make_shared<ImportJob>(std::string(import_id));
    return slot;
}

std::optional<ImportStatus> job_status(std::string_view import_id) {
    std::lock_guard lock(slot_mutex);
    if (!slot || slot->id() != import_id) return std::nullopt;
    return slot->progress();
}

void cancel_job(std::string_view import_id) {
    std::lock_guard lock(slot_mutex);
    // Only raises the flag; the phase changes later, when the run notices it. An id the slot no
    // longer holds does nothing.
    if (slot && slot->id() == import_id) slot->cancel().cancel();
}

namespace {

// The transcript of the staged export, with the job's counts kept as it grows.
Result<std::string> read_transcript(std::expected<RegularFile, NotRegular> file, ImportJob& job) {
    std::string transcript;
    const auto read = chat_import::read_conversations(std::move(file), [&](const json::Value& element) {
        if (job.cancel().is_cancelled()) return false;
        auto conversation = chat_import::parse_one(element);
        // An element that yields no conversation is passed over without touching any count.
        if (!conversation) return true;
        job.update([&](ImportStatus& s) {
            // The callback runs under the job's mutex, which is not recursive, so nothing inside
            // it may call progress() or update() on the same job.
            if (chat_import::append_transcript(transcript, *conversation)) {
                ++s.conversations;
                s.user_turns += static_cast<std::uint32_t>(conversation->turns.size());
            } else {
                ++s.left_out;
            }
        });
        return true;
    });
    // Set before the outcome is examined, so the count is there for failed reads too.
    job.update([&](ImportStatus& s) { s.too_large = read.too_large; });
    const auto failed = [](std::string_view why) -> Result<std::string> {
        return std::unexpected(CoreError(errors::DocumentReadFailed{std::string(why)}));
    };
    switch (read.end) {
        case chat_import::ReadEnd::finished: break;
        case chat_import::ReadEnd::stopped: return std::unexpected(CoreError(errors::Cancelled{}));
        case chat_import::ReadEnd::malformed: return failed("not a ChatGPT or Claude export");
        case chat_import::ReadEnd::truncated: return failed(truncated_text);
        case chat_import::ReadEnd::zip: return failed(zip_text);
        case chat_import::ReadEnd::too_deep: return failed(too_deep_text);
        case chat_import::ReadEnd::not_utf8: return failed(not_utf8_text);
        case chat_import::ReadEnd::not_a_file: return std::unexpected(CoreError(errors::NotAFile{read.found.kind}));
    }
    // The first matching reason wins: with two conversations too large and one left out, the
    // message is too_large_text.
    if (transcript.empty()) {
        const bool left_out = job.progress().left_out > 0;
        return failed(read.too_large > 0 ? too_large_text
                      : left_out         ? over_transcript_text
                                         : std::string_view("no conversations of yours in this export"));
    }
    return transcript;
}

}  // namespace

Result<IngestOutcome> run_import(db::ChatDb& db, const inference::DataPaths& paths, import_staging::StagingFile staged,
                                 ImportJob& job, const ImportRequest& request, const WindowExtractor& extract) {
    // Failure exits go through here because a phase left at reading or extracting would make
    // install_job refuse the next import.
    auto end_as = [&job](std::string_view phase, CoreError error) -> Result<IngestOutcome> {
        job.update([&](ImportStatus& s) { s.phase = phase; });
        return std::unexpected(std::move(error));
    };

    auto transcript = read_transcript(staged.open(), job);
    { const auto read = std::move(staged); }  // the staged copy goes as soon as it is read
    if (!transcript) return end_as("failed", std::move(transcript).error());

    IngestRequest ingest = personal_text(*transcript, request.source_name, "t13-inference-1", request.model_id);
    transcript->clear();
    transcript->shrink_to_fit();

    startup::disk_space::RealSpaceProbe space;
    const OcrReader no_pictures = [reader = ocr::page_reader(paths.root)](std::span<const std::uint8_t> pdf,
                                                                          const pdf_text::PageProgress& on_page,
                                                                          pdf_text::Deadline deadline) {
        return pdf_text::read_pages(reader, pdf, on_page, {}, deadline);
    };
    auto prepared = prepare_ingestion_shared(db, paths, ingest, space, no_transcriber(), no_pictures, {});
    if (!prepared) return end_as("failed", std::move(prepared).error());
    // A duplicate ends as done with the id it was matched to, without a model call; windows_total
    // stays 0.
    if (auto* duplicate = std::get_if<Duplicate>(&*prepared)) {
        job.update([&](ImportStatus& s) {
            s.document_id = duplicate->document_id;
            s.phase = "done";
        });
        return IngestOutcome(*duplicate);
    }
    auto& ready = std::get<PreparedIngestion>(*prepared);

    // The model reads the text the store will quote from, so its spans line
    // up with the passages once shifted by the window's start.
    const std::string_view text = ready.extraction.text;
    // The cuts are byte offsets into text, which views ready.extraction.text, so ready must stay
    // unmoved and unchanged until the last window is read.
    const auto cuts = import_staging::windows(text, window_bytes);
    job.update([&](ImportStatus& s) {
        s.document_id = ready.document_id;
        s.windows_total = static_cast<std::uint32_t>(cuts.size());
        s.phase = "extracting";
    });

    const providers::CancelPair stop{job.cancel(), std::nullopt};
    inference::ExtractionOutput all;
    bool stopped = false;
    for (const auto& [start, finish] : cuts) {
        if (job.cancel().is_cancelled()) {
            stopped = true;
            break;
        }
        auto window = extract(text.substr(start, finish - start), stop);
        // One failed window ends the run and drops the candidates gathered so far: ingest_document
        // gets the error in their place. The result of that write is ignored, so the caller sees
        // the window's own error.
        if (!window) {
            // Cancelled counts as a stop only if this job's flag is up; otherwise it is a failure
            // like the rest.
            if (window.error().is<errors::Cancelled>() && job.cancel().is_cancelled()) {
                stopped = true;
                break;
            }
            (void)db.with_conn([&](db::Connection& c) { return ingest_document(c, ready, std::nullopt, window, true); });
            return end_as("failed", std::move(window).error());
        }
        import_staging::shift_into(all, start, std::move(*window));
        job.update([](ImportStatus& s) { ++s.windows_done; });
    }
    // The second test catches a stop raised during the last window, after the loop's own check.
    // Past this point a stop no longer prevents the commit.
    if (stopped || job.cancel().is_cancelled()) {
        (void)db.with_conn([&](db::Connection& c) -> Result<bool> {
            const Result<inference::ExtractionOutput> cancelled = std::unexpected(CoreError(errors::Cancelled{}));
            (void)ingest_document(c, ready, std::nullopt, cancelled, true);
            TRY(stop_extraction_run(c, ready.run_id));
            return true;
        });
        return end_as("cancelled", CoreError(errors::Cancelled{}));
    }
    auto committed = db.with_conn([&](db::Connection& c) {
        return ingest_document(c, ready, std::nullopt, Result<inference::ExtractionOutput>(std::move(all)), true);
    });
    if (!committed) return end_as("failed", std::move(committed).error());
    // Set only after the commit succeeded, so whoever sees done can rely on the document being
    // stored.
    job.update([](ImportStatus& s) { s.phase = "done"; });
    return IngestOutcome(std::move(*committed));
}

}  // namespace tolvar::memory::import_run
