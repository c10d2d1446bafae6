// speech::model_store::SpeechModels: the Whisper model files speech
// recognition can use, in "models" / "speech": the built-in list, the active
// choice ("active.id"), one download at a time through the gated transport
// (resumed from "{id}.part", checked by exact size then SHA-256, renamed only
// then), pause, delete and the transfer rows the page shows.
//
// The one rule: a model is in place only after its bytes were checked, and a
// deleted model leaves nothing behind, not even the part of a running download.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "egress/interfaces.h"
#include "json.h"
#include "models/downloads_hub.h"
#include "speech/recognizer.h"
#include "startup/disk_space.h"

namespace tolvar::speech::model_store {

struct SpeechModel {
    std::string id;
    std::string name;
    std::string file_name;
    std::string url;
    std::string sha256;  // lower-case hex
    std::string licence;
    std::uint64_t size_bytes = 0;
    std::uint64_t memory_bytes = 0;
};

// The list in its order: every listing and the fallback choice follow it.
const std::vector<SpeechModel>& speech_models();
const SpeechModel* find_model(std::string_view id);
// The legacy "whisper-large-v3-turbo-q5_0" as "whisper-large-v3-turbo"; every other text as it is.
std::string_view canonical_model_id(std::string_view id);

#if TOLVAR_TEST_HOOKS
// Puts another list in place of the built-in one (hosts, sizes and digests of
// a test's own files); none restores the built-in list. Call before any store is made.
void replace_models_for_test(std::optional<std::vector<SpeechModel>> models);
#endif

struct DownloadProgress {
    std::string model_id;
    std::string state;  // "downloading", "verifying", "done", "failed", "paused", "cancelled"
    std::string reason;
    std::uint64_t bytes_done = 0;
    std::uint64_t total_bytes = 0;
    std::string found;  // failed as "not_a_file": what sits at the part file's name ("fifo", "folder", …)
    bool operator==(const DownloadProgress&) const = default;
};
using ProgressFn = std::function<void(const DownloadProgress&)>;
// {"modelId", "bytesDone", "totalBytes", "state", "reason", "found"}, as the page reads it.
json::Value to_json(const DownloadProgress& event);

// A redirect of a model download is followed only to the maker's download
// host, the model hub or its subdomains, or subdomains of the hub's short domain.
bool redirect_allowed(std::string_view address);

class SpeechModels {
public:
    // Without a transport the store only reads: every download is refused.
    explicit SpeechModels(std::filesystem::path data_dir, egress::SharedTransport transport = nullptr,
                 std::shared_ptr<startup::disk_space::SpaceProbe> space = nullptr);

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path part_path(const SpeechModel& model) const;
    bool is_installed(const SpeechModel& model) const;

    std::optional<std::filesystem::path> path(std::string_view id) const;
    std::optional<SpeechModel> active();
    SpeechResult<void> set_active(std::string_view id);
    bool downloading() const;
    void pause_download(std::string_view id);
    SpeechResult<void> remove(std::string_view id);  // `delete`
    SpeechResult<void> download(std::string_view id, const ProgressFn& progress);
    std::vector<models::DownloadView> transfers() const;

private:
    struct Flags {
        std::atomic<bool> stop{false};
        std::atomic<bool> pause{false};
    };
    class PartSink;

    // Stores the choice on disk, then holds it; one that cannot be written is
    // refused (ChoiceNotSaved) and the choice held stays as it was.
    SpeechResult<void> store_active(const std::optional<std::string>& id);
    std::optional<std::string> first_installed(std::string_view except = {}) const;
    void record_progress(const SpeechModel& model, const DownloadProgress& event, const ProgressFn& progress);
    SpeechResult<void> run_download(const SpeechModel& model, const ProgressFn& progress);
    SpeechResult<void> verify_and_install(const SpeechModel& model, const ProgressFn& progress);
    bool delete_requested() const { return flags_->stop.load() && !flags_->pause.load(); }

    std::filesystem::path folder_;
    egress::SharedTransport transport_;
    std::shared_ptr<startup::disk_space::SpaceProbe> space_;
    std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();

    mutable std::mutex running_lock_;
    std::condition_variable running_ended_;
    std::optional<std::string> running_;

    mutable std::mutex transfers_lock_;
    std::unordered_map<std::string, models::DownloadView> transfers_;

    mutable std::mutex active_lock_;
    std::optional<std::string> active_;
    std::mutex active_file_lock_;
    std::mutex install_lock_;
};

}  // namespace tolvar::speech::model_store
