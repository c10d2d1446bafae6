// Reply sinks: the provider's stream of one reply goes into its stored
// message (through the stream batcher) and out to its emitter; the guarded
// sink puts the repetition guard in front and ends a looping stream.
//
// One rule: one sink per reply, called on the thread that delivers the
// stream; a storing failure never stops the text reaching the watcher, and
// is reported once per reply.
#pragma once

#include <chrono>
#include <cstdint>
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

// When a reply's pieces of answer text came: its writing speed is the
// tokens after the first over the time since the first, so the wait before
// it (a connection, a yes asked of the person, the prompt read) is not
// counted as writing.
class PieceClock {
public:
    using Clock = std::chrono::steady_clock;
    void note(Clock::time_point at) {
        if (pieces_++ == 0) first_ = at;
        last_ = at;
    }
    // Tokens a second: `tokens` as the reply's own count, else the pieces
    // seen; 0 when too few came, or too close together, to be measured.
    float rate(std::uint32_t tokens = 0) const;

private:
    std::uint32_t pieces_ = 0;
    Clock::time_point first_{}, last_{};
};

class ReplySink final : public providers::StreamSink {
public:
    ReplySink(db::SharedChatDb db, Emitter& emitter, std::optional<StreamBatcher> batcher)
        : db_(std::move(db)), emitter_(emitter), batcher_(std::move(batcher)) {}
    void event(providers::StreamEvent event) override;

    // Taken by the end of the turn; the sink then only emits.
    std::optional<StreamBatcher> take_batcher() { return std::exchange(batcher_, std::nullopt); }
    std::optional<StreamBatcher>& batcher() { return batcher_; }
    const PieceClock& pieces() const { return pieces_; }

private:
    void store(bool reasoning, std::string_view text);

    db::SharedChatDb db_;
    Emitter& emitter_;
    std::optional<StreamBatcher> batcher_;
    PieceClock pieces_;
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
