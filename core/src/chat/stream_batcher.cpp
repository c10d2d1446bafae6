/*
 * Gathers answer and reasoning text in two buffers that are written and cleared together, and
 * measures the thinking time along the way. Both push methods append first and then let
 * maybe_flush decide by the caller's clock, while finish writes regardless of the interval.
 */
#include "chat/stream_batcher.h"

namespace tolvar::chat {

StreamBatcher::StreamBatcher(std::string message_id, Clock::time_point now)
    : message_id_(std::move(message_id)), last_flush_(now) {}

Result<bool> StreamBatcher::push_content(db::Connection& conn, std::string_view text, Clock::time_point now) {
    // Thinking ends at the first answer piece after it.
    if (!text.empty() && content_.empty() && thinking_started_ && !thinking_ms_) {
        // A time before the start counts as zero, since a negative span would become a huge number
        // in the unsigned cast.
        auto elapsed = now < *thinking_started_ ? Clock::duration::zero() : now - *thinking_started_;
        thinking_ms_ = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
    content_.append(text);
    return maybe_flush(conn, now);
}

Result<bool> StreamBatcher::push_reasoning(db::Connection& conn, std::string_view text, Clock::time_point now) {
    // A flush empties reasoning_ again, so the second test is what keeps the first start time.
    if (!text.empty() && reasoning_.empty() && !thinking_started_) thinking_started_ = now;
    reasoning_.append(text);
    return maybe_flush(conn, now);
}

Result<bool> StreamBatcher::maybe_flush(db::Connection& conn, Clock::time_point now) {
    if (content_.empty() && reasoning_.empty()) return false;
    // Pieces pushed 100 and 249 ms after construction wait, and one at 250 ms writes all three.
    if (now < last_flush_ || now - last_flush_ < flush_interval) return false;
    // A failure returns here, before the buffers and last_flush_ change, so the next push tries
    // again.
    TRY(MessageStore(conn).append_text(message_id_, content_, reasoning_));
    content_.clear();
    reasoning_.clear();
    last_flush_ = now;
    return true;
}

Result<> StreamBatcher::finish(db::Connection& conn, const FinishStats& stats, Clock::time_point now) && {
    MessageStore store(conn);
    TRY(store.append_text(message_id_, content_, reasoning_));
    content_.clear();
    reasoning_.clear();
    last_flush_ = now;
    TRY(store.finish(message_id_, stats));
    // A reply that ended without any answer text has no thinking time to store.
    if (thinking_ms_) TRY(store.set_thinking_ms(message_id_, *thinking_ms_));
    return {};
}

}  // namespace tolvar::chat
