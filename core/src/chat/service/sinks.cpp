/*
 * Carries one reply's stream to the watcher and its text into the store, timing the pieces on the
 * way. GuardedSink gets an event first and hands it to the ReplySink behind it; answer text passes
 * only while the guard accepts it, and the first refusal asks the stream to stop. ReplySink notes
 * the time of a text or reasoning piece, emits it, then gives it to the batcher, if it still has
 * one. Tool calls and usage are only emitted.
 */
#include "chat/service/sinks.h"

#include <fmt/format.h>

#include "utf8.h"

namespace tolvar::chat::service {

float PieceClock::rate(std::uint32_t tokens) const {
    // Pieces that came in one read say nothing of the speed.
    constexpr std::chrono::milliseconds shortest{20};
    const std::uint32_t count = tokens > 0 ? tokens : pieces_;
    if (pieces_ < 2 || count < 2 || last_ - first_ < shortest) return 0;
    const std::chrono::duration<double> span = last_ - first_;
    // The first token starts the clock and is not counted: 41 tokens over 2 seconds give 40 / 2 =
    // 20.
    return static_cast<float>((count - 1) / span.count());
}

void ReplySink::store(bool reasoning, std::string_view text) {
    if (!batcher_) return;
    auto stored = run_step<bool>(*db_, [&](db::Connection& conn) {
        auto now = StreamBatcher::Clock::now();
        return reasoning ? batcher_->push_reasoning(conn, text, now) : batcher_->push_content(conn, text, now);
    });
    if (!stored && !failure_reported_) {
        failure_reported_ = true;
        log_line(fmt::format("could not store streamed text, will retry: {}", stored.error().message()));
    }
}

void ReplySink::event(providers::StreamEvent event) {
    using E = providers::StreamEvent;
    // Shown first, then stored: a batch write of the row (due at the first
    // piece when that piece comes late) never holds a piece from the page.
    if (event.is<E::Text>()) {
        const auto& piece = event.as<E::Text>().piece;
        pieces_.note(PieceClock::Clock::now());
        emitter_.push_text(TextKind::token, piece);
        store(false, piece);
    } else if (event.is<E::Reasoning>()) {
        const auto& piece = event.as<E::Reasoning>().piece;
        pieces_.note(PieceClock::Clock::now());
        emitter_.push_text(TextKind::reasoning, piece);
        store(true, piece);
    } else if (event.is<E::ToolCall>()) {
        emitter_.send(events::ToolCall{event.as<E::ToolCall>().call});
    } else if (event.is<E::Usage>()) {
        const auto& u = event.as<E::Usage>().usage;
        emitter_.send(events::Usage{u.prompt, u.completion, u.tps, u.ttft_ms, u.load_ms});
    }
}

void GuardedSink::event(providers::StreamEvent event) {
    using E = providers::StreamEvent;
    if (!event.is<E::Text>()) return inner_.event(std::move(event));
    bool tripped_before = guard_.stopped();
    const auto& piece = event.as<E::Text>().piece;
    if (guard_.feed(piece)) {
        // Counted before the move below, since piece refers into the event.
        forwarded_ += utf8::char_count(piece);
        return inner_.event(std::move(event));
    }
    if (!tripped_before) {
        // Read before stop(), so that the flag tells a stop already asked for from the guard's
        // own.
        guard_.stop_was_requested = is_stopped(stop_);
        stop(stop_);
    }
}

}  // namespace tolvar::chat::service
