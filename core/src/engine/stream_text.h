// RepeatGuard: stops an answer that has fallen into repeating a short unit
// ("ha ha ha …") 48 times in a row.
//
// One rule: the cost per piece is bounded whatever the answer's length; the
// guard keeps only the last 384 characters and, once tripped, refuses every
// later piece.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvar::engine::stream_text {

class RepeatGuard {
public:
    // True when the piece may be shown; false when the answer repeats
    // itself or the guard had already tripped.
    bool feed(std::string_view piece);
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    std::uint64_t total() const { return total_; }

    // Written by the caller when the guard trips: whether a stop had already
    // been asked for at that moment.
    bool stop_was_requested = false;

private:
    std::u32string tail_;
    std::uint64_t total_ = 0;
    std::atomic<bool> stopped_{false};
};

}  // namespace tolvar::engine::stream_text
