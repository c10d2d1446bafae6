// The chat-export import run: the staged export read one conversation at a
// time into a transcript of the person's own words, stored as one document,
// then read by the model window by window into candidates. Its progress
// lives in one process-wide job slot, so an import runs one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core_error.h"
#include "db/chat_db.h"
#include "inference/data_paths.h"
#include "inference/extraction.h"
#include "json.h"
#include "memory/import_staging.h"
#include "memory/ingest.h"
#include "providers/types.h"

namespace tolvar::memory::import_run {

inline constexpr std::size_t window_bytes = 6000;

// What the page is told when the staged export cannot be read.
inline constexpr std::string_view truncated_text = "the export ends part-way through; it may not have finished downloading";
inline constexpr std::string_view zip_text = "this is the zip archive; open it and choose conversations.json inside";
inline constexpr std::string_view too_deep_text = "the export is nested too deeply to read";
inline constexpr std::string_view not_utf8_text = "the export is not UTF-8 text";
inline constexpr std::string_view too_large_text = "each of its conversations is larger than the 32 MB Tolvar reads";
// Every conversation of the person's was read, but none fits the 10 MB of
// words one import keeps.
inline constexpr std::string_view over_transcript_text =
    "each of its conversations has more of your words than the 10 MB Tolvar keeps from one export";

struct ImportStatus {
    std::string phase = "reading";  // reading, extracting, done, failed, cancelled
    std::uint32_t conversations = 0;
    std::uint32_t user_turns = 0;
    std::uint32_t left_out = 0;
    std::uint32_t too_large = 0;  // conversations past chat_import::element_cap, never read
    std::uint32_t windows_done = 0;
    std::uint32_t windows_total = 0;
    std::optional<std::string> document_id;
};
// {"phase","conversations","userTurns","leftOut","tooLarge","windowsDone","windowsTotal","documentId"}
json::Value to_json(const ImportStatus& status);

class ImportJob {
public:
    explicit ImportJob(std::string id) : id_(std::move(id)) {}
    const std::string& id() const { return id_; }
    const providers::CancelToken& cancel() const { return cancel_; }
    ImportStatus progress() const {
        std::lock_guard lock(mutex_);
        return status_;
    }
    template <class F>
    void update(F&& change) {
        std::lock_guard lock(mutex_);
        change(status_);
    }

private:
    std::string id_;
    providers::CancelToken cancel_;
    mutable std::mutex mutex_;
    ImportStatus status_;
};

// ExtractionInProgress while another job reads or extracts with its stop
// down; otherwise a new job for this id replaces whatever the slot held.
Result<std::shared_ptr<ImportJob>> install_job(std::string_view import_id);
// The progress of the slot's job when it has this id.
std::optional<ImportStatus> job_status(std::string_view import_id);
// Raises the stop of the slot's job when it has this id.
void cancel_job(std::string_view import_id);

// One window of the transcript through the model, stopping when `stop` is set.
using WindowExtractor =
    std::function<Result<inference::ExtractionOutput>(std::string_view window, const providers::CancelPair& stop)>;

struct ImportRequest {
    std::string source_name;  // the stored document's origin
    std::string model_id;     // the answering model's "name@sha256:digest"
};

// Deletes the staged file once it is read; the job's phase ends as done,
// failed or cancelled, and its document (if one was stored) stays for the
// caller to forget on failure.
Result<IngestOutcome> run_import(db::ChatDb& db, const inference::DataPaths& paths, import_staging::StagingFile staged,
                                 ImportJob& job, const ImportRequest& request, const WindowExtractor& extract);

}  // namespace tolvar::memory::import_run
