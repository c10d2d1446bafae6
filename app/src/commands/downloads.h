// The download commands (list, start, resume, pause, cancel, events), the
// channel sink that carries download rows to a page, and the keep-awake
// sink that holds the computer awake while any download is active.
//
// One rule: the keep-awake sink touches only its own bit of the holder
// mask, by atomic OR and AND, and only when its set of active downloads
// turns empty or non-empty.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "ipc/channel.h"
#include "ipc/host.h"
#include "models/downloads_hub.h"

namespace tolvar::commands::downloads {

class ChannelSink final : public tolvar::models::DownloadSink {
public:
    explicit ChannelSink(ipc::Channel channel) : channel_(std::move(channel)) {}
    bool send(const tolvar::models::DownloadView& row) override;

private:
    ipc::Channel channel_;
};

// One per process, subscribed when the app's downloads hub is made, so a
// download started before any page listens still keeps the computer awake.
class KeepAwakeSink final : public tolvar::models::DownloadSink {
public:
    // Always true: it stays for the life of the process.
    bool send(const tolvar::models::DownloadView& row) override;
    std::size_t active();

private:
    std::mutex mutex_;
    std::set<std::string> active_;
};

// queued, running and verifying keep the computer awake.
bool is_active(std::string_view state);

void register_download_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::downloads
