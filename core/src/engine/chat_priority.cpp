/*
 * Keeps a count of running chat turns and a list of the background parts that may be asked to
 * yield, all under one mutex. A beginning turn raises the count, moves to a new generation and
 * sets the flag of each listed part; the last turn to end clears the waiver and wakes the waiters.
 * A part that enters waits on that count, and its destructor takes it off the list.
 */
#include "engine/chat_priority.h"

#include <algorithm>

namespace tolvar::engine::chat_priority {

using Clock = std::chrono::steady_clock;

Part::~Part() {
    if (board_) board_->remove_part(id_);
}

void ChatTurn::release() {
    bool expected = true;
    // The exchange lets one caller through, so release() followed by the destructor lowers the
    // count once.
    if (held_.compare_exchange_strong(expected, false)) board_->end_turn();
}

void ChatTurn::take_again() {
    bool expected = false;
    if (held_.compare_exchange_strong(expected, true)) {
        std::lock_guard lock(board_->mutex_);
        board_->begin_locked();
    }
}

std::shared_ptr<Board> Board::shared() {
    static const auto board = create();
    return board;
}

void Board::begin_locked() {
    ++chats_;
    ++generation_;
    for (auto& [id, flag] : parts_) flag->store(true);
}

std::unique_ptr<ChatTurn> Board::chat_turn() {
    {
        std::lock_guard lock(mutex_);
        begin_locked();
    }
    return std::unique_ptr<ChatTurn>(new ChatTurn(shared_from_this()));
}

void Board::end_turn() {
    std::lock_guard lock(mutex_);
    if (chats_ > 0) --chats_;
    if (chats_ == 0) {
        waived_.reset();
        cv_.notify_all();
    }
}

void Board::remove_part(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(parts_, [id](const auto& entry) { return entry.first == id; });
}

std::uint64_t Board::chats() {
    std::lock_guard lock(mutex_);
    return chats_;
}

std::optional<std::pair<std::unique_ptr<Part>, std::chrono::nanoseconds>> Board::enter_part_timed(
    const StopFlag& stop, const StopFlag& second_stop, std::chrono::nanoseconds limit) {
    const auto start = Clock::now();
    auto stopped = [&] { return (stop && stop->load()) || (second_stop && second_stop->load()); };
    std::unique_lock lock(mutex_);
    const std::uint64_t generation = generation_;
    bool forced = false;
    if (limit <= std::chrono::nanoseconds::zero()) {
        forced = true;
    } else if (waived_ == generation_) {
        forced = true;
    } else if (chats_ != 0) {
        while (true) {
            if (stopped()) return std::nullopt;
            if (Clock::now() - start >= limit) {
                forced = true;
                break;
            }
            // Waits in slices of 100 ms because a stop flag is a bare atomic: setting it cannot
            // signal the condition variable.
            cv_.wait_for(lock, std::chrono::milliseconds(100));
            if (chats_ == 0) break;
        }
    }
    if (stopped()) return std::nullopt;
    // The waiver holds while generation_ stays the same: stored as 4, it no longer matches once a
    // further turn makes it 5.
    if (forced && chats_ != 0) waived_ = generation;
    const std::uint64_t id = next_part_++;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // A forced part is not listed, so no turn sets its flag and its later removal finds no entry.
    if (!forced) parts_.emplace_back(id, flag);
    std::unique_ptr<Part> part(new Part(shared_from_this(), std::move(flag), id, forced));
    return std::pair{std::move(part), Clock::now() - start};
}

}  // namespace tolvar::engine::chat_priority
