// The downloads hub: what the rest of the app sees of model downloads. It
// owns the one DownloadManager, turns each of its events into a
// DownloadView row with a transfer rate, hands rows to the subscribed sinks
// (progress at most four a second per download), and keeps the downloads
// that wait for a network that is not metered in "wifi-waiting.json".
//
// Rule: every state change reaches the sinks at once and in order; no lock
// of the hub is held while the manager works, and `tracked` is released
// before the sinks are called.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_error.h"
#include "json.h"
#include "models/download_manager.h"

namespace tolvar::models {

struct DownloadView {
    std::string id;
    std::string model_id;
    std::string name;
    std::optional<std::string> detail;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::uint64_t bytes_per_sec = 0;
    std::string state;  // "queued", "running", "paused", "verifying", "done", "failed", "cancelled"
    std::optional<std::string> error;
    std::optional<StopReason> failure;
    std::optional<std::string> found;  // not_a_file: "fifo", "folder", "device", "socket", "other"
    std::optional<std::string> waiting_for;  // "wifi"
    // Failed on the network: the tries made and the most there will be
    // before the network's return stops trying again; 0 otherwise.
    std::uint32_t tries = 0;
    std::uint32_t max_tries = 0;

    static DownloadView from_state(std::string_view id, const DownloadState& state, std::uint64_t row_total);
    friend bool operator==(const DownloadView&, const DownloadView&) = default;
};
// The members in order, absent optionals as null.
json::Value to_json(const DownloadView& view);

class DownloadSink {
public:
    virtual ~DownloadSink() = default;
    // False drops the sink from the hub.
    virtual bool send(const DownloadView& row) = 0;
};

class NetworkMeter {
public:
    virtual ~NetworkMeter() = default;
    virtual bool is_metered() = 0;
    virtual bool is_online() = 0;
};

// The label and second line of a download row.
std::pair<std::string, std::optional<std::string>> row_label(std::string_view id);

struct DownloadsHubParts {
    DownloadTuning tuning{};
    std::shared_ptr<SpaceProbe> probe;  // none: RealSpaceProbe
    DownloadClock clock;                // none: the steady clock
};

class DownloadsHub {
public:
    DownloadsHub(const std::filesystem::path& data_folder, egress::SharedTransport transport);
    DownloadsHub(const std::filesystem::path& data_folder, egress::SharedTransport transport, DownloadsHubParts parts);
    // Drops the manager: the running download is paused, its files kept.
    ~DownloadsHub();
    DownloadsHub(const DownloadsHub&) = delete;
    DownloadsHub& operator=(const DownloadsHub&) = delete;

    Result<DownloadView> start(std::string_view id);
    Result<DownloadView> wait_for_wifi(std::string_view id);
    Result<DownloadView> pause(std::string_view id);
    Result<DownloadView> cancel(std::string_view id);
    Result<> delete_partial(std::string_view id);
    void forget(std::string_view id);
    std::vector<DownloadView> list();
    void subscribe(std::shared_ptr<DownloadSink> sink);
    void set_meter(std::shared_ptr<NetworkMeter> meter);
    bool is_metered();
    bool is_online();
    std::vector<std::string> wifi_waiting();
    std::size_t release_wifi_waiters();
    std::size_t restore_wifi_waiting();

    // Restores the pins of downloads left on disk; the app runs it once at start.
    Result<> reload_pins();
    // For erase: cancels every download and deletes its partial files.
    std::size_t cancel_all();
    std::size_t resume_after_network_loss();
    DownloadManager& manager();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<DownloadManager> manager_;
};

}  // namespace tolvar::models
