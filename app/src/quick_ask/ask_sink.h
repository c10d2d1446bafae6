// The quick-ask window's watcher of a reply: each chat event as its JSON on
// the window's channel.
//
// One rule: it counts no running answer; the main window's sinks do that.
#pragma once

#include "chat/service/events.h"
#include "ipc/channel.h"

namespace tolvar::quick_ask {

class AskSink final : public chat::service::ChatEventSink {
public:
    explicit AskSink(ipc::Channel channel) : channel_(std::move(channel)) {}
    void send(chat::service::ChatEvent event) override { (void)channel_.send(chat::service::to_json(event)); }

private:
    ipc::Channel channel_;
};

}  // namespace tolvar::quick_ask
