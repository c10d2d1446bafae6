// Reply sinks: the provider's stream of one reply goes into its stored
// message (through the stream batcher) and out to its emitter; the guarded
// sink puts the repetition guard in front and ends a looping stream.
//
// One rule: one sink per reply, called on the thread that delivers the
// stream; a storing failure never stops the text reaching the watcher, and
// is reported once per reply.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "chat/service/emitter.h"
#include "chat/service/scaffold.h"
#include "chat/stream_batcher.h"
#include "db/chat_db.h"
#include "engine/stream_text.h"
#include "providers/types.h"

namespace tolvar::chat::service {

class ReplySink final : public providers::StreamSink {
public:
    ReplySink(db::SharedChatDb db, Emitter& emitter, std::optional<StreamBatcher> batcher)
        : db_(std::move(db)), emitter_(emitter), batcher_(std::move(batcher)) {}
    void event(providers::StreamEvent event) override;

    // Taken by the end of the turn; the sink then only emits.
    std::optional<StreamBatcher> take_batcher() { return std::exchange(batcher_, std::nullopt); }
    std::optional<StreamBatcher>& batcher() { return batcher_; }

private:
    void store(bool reasoning, std::string_view text);

    db::SharedChatDb db_;
    Emitter& emitter_;
    std::optional<StreamBatcher> batcher_;
    bool failure_reported_ = false;
};

class GuardedSink final : public providers::StreamSink {
public:
    GuardedSink(ReplySink& inner, engine::stream_text::RepeatGuard& guard, StopToken stop)
        : inner_(inner), guard_(guard), stop_(std::move(stop)) {}
    void event(providers::StreamEvent event) override;

    // Characters of answer text handed on so far.
    std::uint64_t forwarded_chars() const { return forwarded_; }

private:
    ReplySink& inner_;
    engine::stream_text::RepeatGuard& guard_;
    StopToken stop_;
    std::uint64_t forwarded_ = 0;
};

}  // namespace tolvar::chat::service
