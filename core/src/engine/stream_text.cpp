#include "engine/stream_text.h"

#include "utf8.h"

namespace tolvar::engine::stream_text {
namespace {

constexpr std::size_t tail_limit = 384;
constexpr std::size_t runs = 48;

bool qualifies(std::u32string_view unit) {
    bool letter = false;
    for (char32_t c : unit) {
        const bool is_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool is_digit = c >= '0' && c <= '9';
        if (!is_letter && !is_digit && !utf8::is_white_space(c)) return false;
        letter = letter || is_letter;
    }
    return letter;
}

}  // namespace

bool RepeatGuard::feed(std::string_view piece) {
    if (stopped()) return false;
    // Pieces from the decoders are valid UTF-8; anything else is read lossily.
    const std::string text = utf8::is_valid(piece) ? std::string(piece) : utf8::lossy(piece);
    std::size_t added = 0;
    for (std::size_t at = 0; at < text.size(); ++added) tail_.push_back(utf8::next(text, at));

    const std::size_t count = tail_.size();
    const std::u32string_view tail(tail_);
    for (std::size_t n = 2; n <= 8 && count >= runs * n; ++n) {
        const std::u32string_view unit = tail.substr(count - n);
        if (!qualifies(unit)) continue;
        bool repeating = true;
        for (std::size_t run = 1; run < runs && repeating; ++run) {
            repeating = tail.substr(count - n * (run + 1), n) == unit;
        }
        if (repeating) {
            stopped_.store(true, std::memory_order_seq_cst);
            return false;
        }
    }

    total_ += added;
    if (tail_.size() > tail_limit) tail_.erase(0, tail_.size() - tail_limit);
    return true;
}

}  // namespace tolvar::engine::stream_text
