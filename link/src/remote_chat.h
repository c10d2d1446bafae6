// The chat service's way to a paired computer: which computers can answer
// and with which models (from their last answer, never from the network),
// whether a key is a paired computer, and one streamed reply.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "chat/remote.h"
#include "device_link/store.h"
#include "dialer.h"
#include "link_error.h"
#include "peer.h"

namespace tolvar::link::remote {

using DialerFor = std::function<std::expected<std::shared_ptr<peer::Dialer>, peer::LinkError>(std::string_view key)>;

class PairedComputers final : public chat::remote::RemoteChat {
public:
    PairedComputers(device_link::DeviceStore store, DialerFor dialer_for, std::string my_name);

    std::vector<chat::remote::Peer> peers() override;
    std::expected<void, chat::remote::RemoteError> check(std::string_view device, std::string_view model) override;
    std::optional<chat::remote::RemoteMarks> marks(std::string_view device, std::string_view model) override;
    std::expected<chat::remote::RemoteFinish, chat::remote::RemoteError> stream(const chat::remote::RemoteRequest& request,
                                                                                const providers::CancelPair& stop,
                                                                                chat::remote::RemoteSink& sink) override;

    // Asks one computer for its name and models and keeps the answer.
    std::expected<peer::Hello, peer::LinkError> refresh(std::string_view key);

private:
    struct Listed {
        bool reachable = false;
        std::vector<wire::ModelInfo> models;
    };
    device_link::DeviceStore store_;
    DialerFor dialer_for_;
    std::string my_name_;
    std::mutex mutex_;
    std::map<std::string, Listed, std::less<>> listed_;
};

chat::remote::RemoteError remote_error(const peer::LinkError& error);

}  // namespace tolvar::link::remote
