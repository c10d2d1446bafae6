// StreamBatcher: writes one streamed reply into its row in batches.
//
// Workload: a reply arrives as hundreds to thousands of small pieces (a token
// or two each, tens of milliseconds apart); each write re-indexes the whole
// content for search and, on an encrypted store, re-encrypts its pages. So
// one rule: the row is written at most once per 250 ms of the caller's
// monotonic time, however fast pieces come, plus once at finish. Text not yet
// written stays in the batcher: a crash loses at most the last 250 ms, and
// start-up then marks the reply "error". The caller passes the time, read
// inside its ChatDb closure just before the call; one reply's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chat/message_store.h"
#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::chat {

class StreamBatcher {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds flush_interval{250};

    StreamBatcher(std::string message_id, Clock::time_point now);

    // Each answers whether it wrote to the row. A failed write keeps the
    // buffered text for a later flush.
    Result<bool> push_content(db::Connection& conn, std::string_view text, Clock::time_point now);
    Result<bool> push_reasoning(db::Connection& conn, std::string_view text, Clock::time_point now);

    // Writes what is left, ends the reply, then stores the thinking time.
    Result<> finish(db::Connection& conn, const FinishStats& stats, Clock::time_point now) &&;

    const std::string& message_id() const { return message_id_; }
    std::optional<std::uint64_t> thinking_ms() const { return thinking_ms_; }

private:
    Result<bool> maybe_flush(db::Connection& conn, Clock::time_point now);

    std::string message_id_;
    std::string content_;
    std::string reasoning_;
    Clock::time_point last_flush_;
    std::optional<Clock::time_point> thinking_started_;
    std::optional<std::uint64_t> thinking_ms_;
};

}  // namespace tolvar::chat
