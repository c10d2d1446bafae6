// The chat command that runs a turn: a message sent into a chat, whose
// reply's events stream to the page's channel.
//
// One rule: the commands only decode, gate and bind the channel; the turn
// is the chat service's, and its failures reach the page as events.
#pragma once

#include "chat/service/events.h"
#include "chat/service/service.h"
#include "ipc/channel.h"
#include "ipc/host.h"

namespace tolvar::commands::chat {

// A reply's watcher on the page: each event as its JSON on the channel.
class ChannelSink final : public tolvar::chat::service::ChatEventSink {
public:
    explicit ChannelSink(ipc::Channel channel) : channel_(std::move(channel)) {}
    void send(tolvar::chat::service::ChatEvent event) override;

private:
    ipc::Channel channel_;
};

// The members every send shares, decoded in this order: `threadId`, `text`,
// `attachmentIds`, `params`, `searchWeb` (absent: false), `pageSources`
// (absent: none).
ipc::Expected<tolvar::chat::service::SendRequest> read_send_request(ipc::Invocation& in);

void register_chat_turn_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::chat
