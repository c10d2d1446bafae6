// The chat command that runs a turn: a message sent into a chat, whose
// reply's events stream to the page's channel.
//
// One rule: the commands only decode, gate and bind the channel; the turn
// is the chat service's, and its failures reach the page as events.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "answer/answer.h"
#include "chat/service/events.h"
#include "chat/service/service.h"
#include "ipc/channel.h"
#include "ipc/host.h"
#include "json.h"

namespace tolvar::commands::chat {

// A reply's watcher on the page: each event as its JSON on the channel, and
// the reply's part in the running-answer count. A plain reply has no group;
// each side of a comparison shares the comparison's. Dropping the last
// reference ends an answer that never sent its end.
class ChannelSink final : public tolvar::chat::service::ChatEventSink {
public:
    explicit ChannelSink(ipc::Channel channel, std::shared_ptr<answer::Group> group = nullptr)
        : channel_(std::move(channel)), tracker_(std::move(group)) {}
    void send(tolvar::chat::service::ChatEvent event) override;

private:
    ipc::Channel channel_;
    answer::Tracker tracker_;
};

// The answer of every command that starts one reply.
struct TurnIds {
    std::string message_id;
    std::string user_message_id;
};

json::Value to_json(const TurnIds& ids);

// The question of the quick-ask window, given the chat it used last: sent
// there, or to a new chat when there is none or it is gone. `created` names
// the chat made by this call, for the window to remember.
struct QuickAnswer {
    TurnIds ids;
    std::optional<std::string> created;
};
Result<QuickAnswer> quick_ask_body(tolvar::chat::service::ChatService& service, const std::string& text,
                                   const ipc::Channel& channel, std::optional<std::string> remembered);

void register_chat_turn_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::chat
