// The download manager: one queue of model ids and one worker thread,
// "model-downloads", that fetches a model's files (projector first, then the
// file or each part) into the incoming folder through the gated transport,
// resumes what is already there, checks size and SHA-256 and installs the
// result through the registry. Every state change goes to one listener.
//
// Rule: the state lock is never held while the listener, the transport, the
// registry or the space probe is called; the running job only reads its
// control flag (0 run, 1 pause, 2 cancel) and every stop is a value; once a
// pause or cancel is asked for, its event is the job's last.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core_error.h"
#include "egress/interfaces.h"
#include "json.h"
#include "models/registry.h"

namespace tolvar::models {

enum class StopReason : std::uint8_t {
    network,
    checksum_mismatch,
    disk_full,
    space_ran_out,
    file_error,
    unknown_model,
    refused,
    blocked,
    not_recorded,
    invalid_model,
    answer_too_large,
    not_found,
    not_a_file,  // a FIFO, folder, socket or device where the download's file is kept
};
// "network", "checksum_mismatch", … (the front end's word).
std::string_view json_name(StopReason reason);
json::Value to_json(StopReason reason);
// The sentence a download row shows for the reason.
std::string_view sentence(StopReason reason);

struct DownloadState {
    enum class Tag : std::uint8_t { NotStarted, Queued, Downloading, Paused, Verifying, Installing, Installed, Failed, Cancelled };
    Tag tag = Tag::NotStarted;
    std::uint64_t done = 0;   // Downloading, Paused
    std::uint64_t total = 0;  // Downloading
    StopReason reason{};      // Failed
    std::uint32_t tries = 0;  // Failed on the network: tries so far without new bytes
    std::optional<NotRegularKind> found{};  // Failed as not_a_file: what sat at the name

    static DownloadState not_started() { return {}; }
    static DownloadState queued() { return {Tag::Queued}; }
    static DownloadState downloading(std::uint64_t done, std::uint64_t total) { return {Tag::Downloading, done, total}; }
    static DownloadState paused(std::uint64_t done) { return {Tag::Paused, done}; }
    static DownloadState verifying() { return {Tag::Verifying}; }
    static DownloadState installing() { return {Tag::Installing}; }
    static DownloadState installed() { return {Tag::Installed}; }
    static DownloadState failed(StopReason reason, std::uint32_t tries = 0) { return {Tag::Failed, 0, 0, reason, tries}; }
    static DownloadState not_a_file(NotRegularKind found) { return {Tag::Failed, 0, 0, StopReason::not_a_file, 0, found}; }
    static DownloadState cancelled() { return {Tag::Cancelled}; }
    friend bool operator==(const DownloadState&, const DownloadState&) = default;
};

struct DownloadEvent {
    std::string id;
    DownloadState state;
};
using DownloadListener = std::function<void(const DownloadEvent&)>;

struct DownloadTuning {
    std::chrono::milliseconds ramp_interval{3000};
    std::uint64_t min_parallel_size = 64ull << 20;
    std::uint64_t block_size = 32ull << 20;
    std::uint64_t initial_workers = 4;
    std::uint64_t max_workers = 8;
    std::uint64_t backoff_base_ms = 1000;
    bool retry = true;
    // Bytes written in one stream between free-space checks, and the time
    // between checks of a segmented fetch.
    std::uint64_t space_check_bytes = 256ull << 20;
    std::chrono::milliseconds space_check_interval{5000};
};

// In test-hook builds, TOLVAR_TEST_DOWNLOAD_TUNING (a JSON object with any of
// the fields above, durations in milliseconds) overrides `base`.
DownloadTuning tuning_from_environment(DownloadTuning base);

// A download that failed on the network is tried this many times in all
// without new bytes: the person's start, then the returns of the network.
inline constexpr std::uint32_t kNetworkTries = 6;

enum class EnqueueOutcome : std::uint8_t { Unknown, AlreadyInstalled, Queued };

using DownloadClock = std::function<std::chrono::steady_clock::time_point()>;

struct DownloadManagerParts {
    egress::SharedTransport transport;
    std::shared_ptr<SpaceProbe> probe;  // none: RealSpaceProbe
    DownloadListener listener;
    DownloadTuning tuning{};
    DownloadClock clock;  // none: the steady clock
};

// The one lookup of a row the manager may download (catalogue, pinned hub
// row, picture row); never a projector id.
const ModelRow* downloadable_row(std::string_view id);
// The row's size plus its projector's.
std::uint64_t row_total(const ModelRow& row);
// The total a download row shows: none for a shipped row never checked on
// the hub and not yet pinned, whose sizes are estimates Discover does not show.
std::uint64_t shown_total(const ModelRow& row);

// Bytes of the model already in the incoming folder (file, projector, parts).
std::uint64_t partial_bytes(const ModelDirs& dirs, std::string_view id);
// Pins again, after a restart, the hub rows whose pin files have bytes on
// disk and deletes the pins that have none (except ids in `keep`).
Result<> reload_pins(const ModelDirs& dirs, const std::vector<std::string>& keep = {});

class DownloadManager {
public:
    DownloadManager(const std::filesystem::path& base, egress::SharedTransport transport, DownloadListener listener);
    DownloadManager(const std::filesystem::path& base, DownloadManagerParts parts);
    // Pauses the running job, keeps its files, and waits for the worker.
    ~DownloadManager();
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    EnqueueOutcome enqueue(std::string_view id);
    void pause(std::string_view id);
    void cancel(std::string_view id);
    std::size_t cancel_all();
    void forget(std::string_view id);
    DownloadState status(std::string_view id);
    std::size_t resume_after_network_loss();

    const ModelDirs& dirs() const;
    // The ids the manager has a state for (so their pins are never dropped).
    std::vector<std::string> known_ids();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::thread worker_;
};

}  // namespace tolvar::models
