// The waiting queue: messages written before any model could answer them.
// A parked message is a user row whose finish is "waiting" (it survives a
// restart) plus an in-memory entry with the send's options and its sink
// (lost at a restart; such a message is sent with defaults to the
// background sink). The operations themselves are `ChatService` methods
// (send_waiting, flush_waiting, waiting_remove, waiting_messages).
//
// One rule: only the conditional UPDATE that clears the mark acts on a
// parked message, so a flush and a withdrawal never both take it; the
// waiting mutex is never held while the store connection is taken.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat/context.h"
#include "chat/service/events.h"
#include "chat/view.h"
#include "json.h"

namespace tolvar::chat::service {

struct WaitingEntry {
    std::string message_id;
    std::string text;
    std::vector<chat::PageSource> pages;
    std::optional<GenerationParamsView> params;
    std::optional<std::string> instruction;
    SharedSink sink;
    bool search_web = false;
    std::optional<bool> thinking;
};

struct WaitingView {
    std::string thread_id;
    std::string user_message_id;
    friend bool operator==(const WaitingView&, const WaitingView&) = default;
};
json::Value to_json(const WaitingView& view);  // {"threadId", "userMessageId"}

// Given the model reference that would answer a chat (none when nothing
// names one): whether that model can answer now.
using IsReady = std::function<bool(const std::optional<std::string>& model_ref)>;

namespace waiting {

// The sink of a reply nobody watches.
class NoSink final : public ChatEventSink {
public:
    void send(ChatEvent) override {}
};

}  // namespace waiting

}  // namespace tolvar::chat::service
