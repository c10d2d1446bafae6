// The chat priority board: background model work waits, for a bounded time,
// until no chat reply runs, and work already running is asked to yield the
// moment a reply begins.
//
// One rule: a reply never queues behind background work; background work
// that could not wait any longer gets in "forced" and is never asked to
// yield, and after one forced entry the rest of that stretch of replies lets
// parts in without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tolvar::engine::chat_priority {

using YieldFlag = std::shared_ptr<std::atomic<bool>>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

class Board;

// One piece of background work; dropping it removes it from the board.
class Part {
public:
    ~Part();
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;

    bool should_yield() const { return yield_->load(); }
    const YieldFlag& yield_flag() const { return yield_; }
    bool forced() const { return forced_; }
    std::uint64_t id() const { return id_; }

private:
    friend class Board;
    Part(std::shared_ptr<Board> board, YieldFlag flag, std::uint64_t id, bool forced)
        : board_(std::move(board)), yield_(std::move(flag)), id_(id), forced_(forced) {}
    std::shared_ptr<Board> board_;
    YieldFlag yield_;
    std::uint64_t id_;
    bool forced_;
};

// One chat turn; dropping it releases it.
class ChatTurn {
public:
    ~ChatTurn() { release(); }
    ChatTurn(const ChatTurn&) = delete;
    ChatTurn& operator=(const ChatTurn&) = delete;
    void release();
    void take_again();

private:
    friend class Board;
    explicit ChatTurn(std::shared_ptr<Board> board) : board_(std::move(board)) {}
    std::shared_ptr<Board> board_;
    std::atomic<bool> held_{true};
};

class Board : public std::enable_shared_from_this<Board> {
public:
    static std::shared_ptr<Board> create() { return std::shared_ptr<Board>(new Board()); }
    // The one board of the process.
    static std::shared_ptr<Board> shared();

    std::unique_ptr<ChatTurn> chat_turn();
    // Nothing when a stop flag was set while waiting; else the part and the wait.
    std::optional<std::pair<std::unique_ptr<Part>, std::chrono::nanoseconds>> enter_part_timed(
        const StopFlag& stop, const StopFlag& second_stop, std::chrono::nanoseconds limit);

    std::uint64_t chats();  // for tests and logs

private:
    friend class Part;
    friend class ChatTurn;
    Board() = default;
    void begin_locked();
    void end_turn();
    void remove_part(std::uint64_t id);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t chats_ = 0;
    std::uint64_t generation_ = 0;
    std::optional<std::uint64_t> waived_;
    std::uint64_t next_part_ = 0;
    std::vector<std::pair<std::uint64_t, YieldFlag>> parts_;
};

}  // namespace tolvar::engine::chat_priority
