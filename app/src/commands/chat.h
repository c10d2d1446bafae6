// The chat command that runs a turn: a message sent into a chat, whose
// reply's events stream to the page's channel.
//
// One rule: the commands only decode, gate and bind the channel; the turn
// is the chat service's, and its failures reach the page as events.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "answer/answer.h"
#include "chat/service/events.h"
#include "chat/service/service.h"
#include "chat/view.h"
#include "ipc/channel.h"
#include "ipc/failure.h"
#include "ipc/host.h"
#include "json.h"

namespace tolvar::startup {
struct Store;
class Startup;
}  // namespace tolvar::startup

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

// The answer of the commands that show a chat: its message views, in order.
json::Value views_json(const std::vector<tolvar::chat::MessageView>& views);

// What the chat commands share: the failure of a blocking task that ended
// abnormally, the write gate (asked after the arguments are decoded, before
// anything is looked at), and the answer of a task that lists a chat.
CoreError ended_unexpectedly();
std::optional<CoreError> write_refusal(const startup::Startup& startup, startup::Store& store);

// The first three arguments of a message sent into a chat, in their order:
// `threadId`, `text`, `attachmentIds`.
ipc::Expected<tolvar::chat::service::SendRequest> read_message_args(const ipc::Invocation& in);

template <class Blocking>
ipc::Outcome answer_views(Blocking&& views) {
    if (!views) return ipc::core_failure(ended_unexpectedly());
    if (!*views) return ipc::core_failure(std::move(*views).error());
    return views_json(**views);
}

// The question of the quick-ask window, given the chat it used last: sent
// there, or to a new chat when there is none or it is gone. `created` names
// the chat made by this call, for the window to remember. `on_chat` hears
// each chat the question is sent to, before it is sent.
struct QuickAnswer {
    TurnIds ids;
    std::optional<std::string> created;
};
Result<QuickAnswer> quick_ask_body(tolvar::chat::service::ChatService& service, const std::string& text,
                                   const ipc::Channel& channel, std::optional<std::string> remembered,
                                   const std::function<void(const std::string&)>& on_chat);

// The members every send shares, decoded in this order: those above, then
// `params`, `searchWeb` (absent: false), `pageSources` (absent: none).
ipc::Expected<tolvar::chat::service::SendRequest> read_send_request(const ipc::Invocation& in);

void register_chat_turn_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::chat
