// The event emitter of one reply: events reach the reply's sink one at a
// time and in order, and streamed text is gathered into "token" and
// "reasoning" runs at least 16 ms apart, flushed by a ticker thread. The
// first piece of text leaves as it is pushed; later ones gather into runs.
//
// One rule: one mutex covers every flush, every send and every push, and the
// sink is called only under it, so sink calls never overlap or reorder.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "chat/service/events.h"
#include "chat/service/scaffold.h"

namespace tolvar::chat::service {

enum class TextKind : std::uint8_t { token, reasoning };

inline constexpr std::chrono::nanoseconds flush_spacing{16'000'000};

struct EmitterShared {
    SharedSink sink;
    std::shared_ptr<const Clock> clock;
    std::mutex mutex;
    std::string text;
    TextKind kind = TextKind::token;
    std::optional<Clock::time_point> last_flush;
    std::atomic<bool> done{false};
    std::atomic<bool> ticker_failed{false};

    // With `mutex` held.
    void flush();
};

class Emitter {
public:
    // Starts the ticker "tolvar-chat-ticker"; a refused thread is dropped
    // silently and the emitter works without one.
    static std::unique_ptr<Emitter> start(SharedSink sink, std::shared_ptr<const Clock> clock,
                                          ThreadStarter& threads);
    ~Emitter();

    void send(ChatEvent event);
    void push_text(TextKind kind, std::string_view piece);

    // The stop sequence: ends and joins the ticker, then flushes. Answers
    // true when the ticker ended by an unexpected failure.
    bool stop();

    bool has_ticker() const;

private:
    explicit Emitter(std::shared_ptr<EmitterShared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<EmitterShared> shared_;
    mutable std::mutex handle_mutex_;
    std::optional<std::thread> ticker_;
};

}  // namespace tolvar::chat::service
