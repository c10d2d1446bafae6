#include "answer/answer.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "chat/service/service.h"

namespace tolvar::answer {

namespace cs = tolvar::chat::service;

namespace {

struct WorkerSlot {
    std::mutex mutex;
    std::optional<Worker> worker;
    // Read without the lock by the callers that skip notices early.
    std::atomic<bool> filled{false};
};

WorkerSlot& slot() {
    static WorkerSlot s;
    return s;
}

// Notices before the plugin is set up vanish without a trace.
void send_notice(std::string_view notice) {
    if (worker_installed()) notify(notice);
}

// One step down, never below 0; answers the value before.
std::size_t lower(std::atomic<std::size_t>& count) {
    std::size_t old = count.load();
    while (old != 0 && !count.compare_exchange_weak(old, old - 1)) {
    }
    return old;
}

// The end of one counted answer (or pair): "answerEnd" when it was the last
// one, and also when something else already reset the count, so the plugin
// still hears an end.
void end_counted(std::atomic<std::size_t>& running) {
    if (lower(running) <= 1) send_notice(answer_end);
}

bool is_end(const cs::ChatEvent& event) {
    return std::holds_alternative<cs::events::Done>(event) || std::holds_alternative<cs::events::Error>(event);
}

}  // namespace

std::atomic<std::size_t>& running_answers() {
    static std::atomic<std::size_t> count{0};
    return count;
}

bool install_worker(Worker worker) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (s.worker) return false;
    s.worker = std::move(worker);
    s.filled.store(true);
    return true;
}

bool worker_installed() { return slot().filled.load(); }

void notify(std::string_view notice) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.worker) return;
    if (!(*s.worker)(notice)) fmt::print(stderr, "answer: {} dropped, the plugin worker is gone\n", notice);
}

std::shared_ptr<Group> start_group() {
    auto group = std::make_shared<Group>(running_answers());
    if (group->running.fetch_add(1) == 0) send_notice(answer_start);
    return group;
}

Tracker::Tracker(std::shared_ptr<Group> group) : running_(running_answers()), group_(std::move(group)) {}

void Tracker::observe(const cs::ChatEvent& event) {
    if (std::holds_alternative<cs::events::Started>(event)) {
        // A comparison counted itself when it began.
        if (group_) return;
        if (started_.exchange(true)) return;
        if (running_.fetch_add(1) == 0) send_notice(answer_start);
        return;
    }
    if (is_end(event)) release();
}

void Tracker::release() {
    if (!group_) {
        if (!started_.exchange(false)) return;
        end_counted(running_);
        return;
    }
    if (ended_.exchange(true)) return;
    // Only the side that takes the group's remaining from 1 to 0 ends the pair.
    if (lower(group_->remaining) != 1) return;
    end_counted(group_->running);
}

void end_if_idle(cs::ChatService& service) {
    if (service.any_reply_running()) return;
    if (running_answers().exchange(0) != 0) send_notice(answer_end);
}

void reset_after_unload(cs::ChatService& service) {
    if (service.any_reply_running()) return;
    running_answers().store(0);
    send_notice(answer_end);
}

#if TOLVAR_TEST_HOOKS

namespace {

struct Recorded {
    std::mutex mutex;
    std::vector<std::string> notices;
};

Recorded& recorder() {
    static Recorded r;
    return r;
}

}  // namespace

void install_recorder() {
    (void)install_worker([](std::string_view notice) {
        {
            auto& r = recorder();
            std::lock_guard lock(r.mutex);
            r.notices.emplace_back(notice);
        }
        fmt::print(stderr, "[answer] recorded {}\n", notice);
        std::fflush(stderr);
        return true;
    });
}

std::vector<std::string> recorded() {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    return r.notices;
}

void clear_recorded() {
    auto& r = recorder();
    std::lock_guard lock(r.mutex);
    r.notices.clear();
}

#endif

}  // namespace tolvar::answer
