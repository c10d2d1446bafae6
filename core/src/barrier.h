// The reader and forget barrier: keeps readers of an item and a forget of the
// same item apart, per item id, in memory.
//
// Readers never wait: enter() refuses an id being forgotten, enter_available()
// leaves it out. Only begin_forget() waits, up to a deadline, for other
// forgets and then readers of its ids to leave.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "core_error.h"

namespace tolvar::barrier {

class ReaderGuard {
public:
    explicit ReaderGuard(std::vector<std::string> ids) : ids_(std::move(ids)) {}
    ReaderGuard(ReaderGuard&& other) noexcept : ids_(std::move(other.ids_)), live_(std::exchange(other.live_, false)) {}
    ReaderGuard& operator=(ReaderGuard&&) = delete;
    ReaderGuard(const ReaderGuard&) = delete;
    ~ReaderGuard();

    bool holds(std::string_view id) const;
    // Releases, as a drop would, each held id that keep does not name, and
    // wakes a waiting forget; the rest stay held.
    void keep_only(const std::set<std::string, std::less<>>& keep);
    const std::vector<std::string>& ids() const { return ids_; }

private:
    std::vector<std::string> ids_;
    bool live_ = true;
};

class ForgetGuard {
public:
    explicit ForgetGuard(std::vector<std::string> ids) : ids_(std::move(ids)) {}
    ForgetGuard(ForgetGuard&& other) noexcept : ids_(std::move(other.ids_)), live_(std::exchange(other.live_, false)) {}
    ForgetGuard& operator=(ForgetGuard&&) = delete;
    ForgetGuard(const ForgetGuard&) = delete;
    ~ForgetGuard();

private:
    std::vector<std::string> ids_;
    bool live_ = true;
};

// Fails with ForgetInProgress when any id is being forgotten; counts none then.
Result<ReaderGuard> enter(std::vector<std::string> ids);
// A guard over the ids that are not being forgotten.
ReaderGuard enter_available(const std::vector<std::string>& ids);
// TOLVAR_FORGET_BARRIER_WAIT_MS, or 5 s.
std::chrono::milliseconds forget_wait();
// nullopt when the barrier was not won before the limit; nothing stays marked.
std::optional<ForgetGuard> begin_forget(std::vector<std::string> ids, std::chrono::milliseconds limit);

}  // namespace tolvar::barrier
