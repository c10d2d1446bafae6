// The running-answer count: how many answers are being written right now,
// across every chat, and the two notices that bracket the time in which at
// least one is, handed to the answer plugin's worker.
//
// One rule: the count never goes below 0 and every answer leaves it at
// most once, whichever comes first of its end event and the release of its
// tracker; all of it is lock-free but the hand-over to the worker.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chat/service/events.h"

namespace tolvar::chat::service {
class ChatService;
}

namespace tolvar::answer {

inline constexpr std::string_view answer_start = "answerStart";
inline constexpr std::string_view answer_end = "answerEnd";

// The process-wide count, 0 at start-up.
std::atomic<std::size_t>& running_answers();

// The answer plugin's worker: takes one notice; false once it has gone.
using Worker = std::function<bool(std::string_view notice)>;

// Fills the set-once worker slot; false (and nothing changes) when it is
// already filled. The desktop app leaves it empty.
bool install_worker(Worker worker);
bool worker_installed();

// Hands the notice to the worker under the slot's lock; a worker that has
// gone gets a line on standard error. An empty slot sends nothing.
void notify(std::string_view notice);

// The answers of one comparison: counted once for the pair, ended once by
// whichever side ends last.
struct Group {
    explicit Group(std::atomic<std::size_t>& running_count) : running(running_count) {}
    std::atomic<std::size_t>& running;
    std::atomic<std::size_t> remaining{2};
};

// Counts a comparison as one running answer and makes the group its two
// sides' trackers share ("answerStart" when it is the first answer).
std::shared_ptr<Group> start_group();

// One answer's part in the count. A plain reply counts itself at its first
// "started" event; a side of a group never counts, it only ends the group.
class Tracker {
public:
    explicit Tracker(std::shared_ptr<Group> group = nullptr);
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;
    // Releasing ends an answer that was counted and never ended.
    ~Tracker() { release(); }

    void observe(const chat::service::ChatEvent& event);
    void release();

private:
    std::atomic<std::size_t>& running_;
    std::shared_ptr<Group> group_;
    std::atomic<bool> started_{false};
    std::atomic<bool> ended_{false};
};

// After a stop or a closed comparison: with no reply running, clears the
// count, and "answerEnd" when it was not 0 (a repair of an answer that
// never ended).
void end_if_idle(chat::service::ChatService& service);

// After an engine unload: with no reply running, sets the count to 0 and
// always sends "answerEnd".
void reset_after_unload(chat::service::ChatService& service);

#if TOLVAR_TEST_HOOKS
// Test-hook builds fill the worker slot with a recorder: each notice is kept
// and printed to standard error as "[answer] recorded {notice}", so tests
// of the running app read them from its output. Idempotent.
void install_recorder();
std::vector<std::string> recorded();
void clear_recorded();
#endif

}  // namespace tolvar::answer
