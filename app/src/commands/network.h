// The network commands: consent questions and answers, the ledger's pages,
// totals, receipts and export files, the consent preferences and the
// remembered permissions.
//
// One rule: a listener a page registers only hands JSON to its channel; it
// never waits for the page and never calls back into the broker or ledger.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/channel.h"
#include "ipc/host.h"
#include "network/consent.h"
#include "network/ledger.h"

namespace tolvar::commands::network_commands {

class ChannelListener final : public tolvar::network::ConsentListener {
public:
    // A page that asks to hear of settled questions ("settled": true) is told
    // on the same channel, as {requestId, settled: true}.
    ChannelListener(ipc::Channel channel, bool tell_settled) : channel_(std::move(channel)), tell_settled_(tell_settled) {}
    bool send(tolvar::network::ConsentRequest request) override;
    bool settled(const std::string& request_id) override;
    bool gone() const override { return replaced_.load(std::memory_order_acquire) || !channel_.open(); }
    // A newer subscription of the same window takes this one's place.
    void replace() { replaced_.store(true, std::memory_order_release); }

private:
    ipc::Channel channel_;
    bool tell_settled_ = false;
    std::atomic<bool> replaced_{false};
};

class ChannelEvents final : public tolvar::network::EventListener {
public:
    explicit ChannelEvents(ipc::Channel channel) : channel_(std::move(channel)) {}
    bool send(tolvar::network::NetworkEvent event) override;

private:
    ipc::Channel channel_;
};

// Why an export place may not be written (the data folder, a missing
// folder, a link at the file's own name), or none.
std::optional<std::string> export_place_refusal(const std::filesystem::path& data_dir, std::string_view dest,
                                                std::string_view kind);

void register_network_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::network_commands
