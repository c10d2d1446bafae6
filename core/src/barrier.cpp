/*
 * Keeps reading and forgetting of the same ids apart within the process. Readers are counted per
 * id and may overlap; a forget marks its ids, which turns new readers away, and then waits for the
 * counted ones to leave. The guards undo their part when destroyed and wake the waiters. All of it
 * shares one registry under one mutex.
 */
#include "barrier.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <unordered_map>

#include "failure_injection.h"

namespace tolvar::barrier {

namespace {

struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    // An id is present only while its count is above 0, so any_read needs no look at the number;
    // whoever lowers a count to 0 must erase it.
    std::unordered_map<std::string, std::uint64_t> readers;
    std::set<std::string, std::less<>> forgetting;

    bool any_forgotten(const std::vector<std::string>& ids) const {
        return std::any_of(ids.begin(), ids.end(), [&](const auto& id) { return forgetting.contains(id); });
    }
    bool any_read(const std::vector<std::string>& ids) const {
        return std::any_of(ids.begin(), ids.end(), [&](const auto& id) { return readers.contains(id); });
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

ReaderGuard::~ReaderGuard() {
    if (!live_) return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& id : ids_) {
        auto it = r.readers.find(id);
        if (it != r.readers.end() && --it->second == 0) r.readers.erase(it);
    }
    r.changed.notify_all();
}

// Gives up the other ids early, so a forget waiting on them can go ahead while this guard still
// lives.
void ReaderGuard::keep_only(const std::set<std::string, std::less<>>& keep) {
    if (!live_) return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> kept;
    for (auto& id : ids_) {
        if (keep.contains(id)) {
            kept.push_back(std::move(id));
            continue;
        }
        auto it = r.readers.find(id);
        if (it != r.readers.end() && --it->second == 0) r.readers.erase(it);
    }
    ids_ = std::move(kept);
    r.changed.notify_all();
}

bool ReaderGuard::holds(std::string_view id) const { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); }

ForgetGuard::~ForgetGuard() {
    if (!live_) return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& id : ids_) r.forgetting.erase(id);
    r.changed.notify_all();
}

// All or nothing: one id being forgotten refuses the whole list. Test and count share one lock, so
// no forget can begin between them.
Result<ReaderGuard> enter(std::vector<std::string> ids) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.any_forgotten(ids)) return std::unexpected(CoreError(errors::ForgetInProgress{}));
    for (const auto& id : ids) ++r.readers[id];
    return ReaderGuard(std::move(ids));
}

// Leaves out ids being forgotten instead of failing, so the guard may hold fewer than asked, or
// none.
ReaderGuard enter_available(const std::vector<std::string>& ids) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> kept;
    for (const auto& id : ids) {
        if (r.forgetting.contains(id)) continue;
        ++r.readers[id];
        kept.push_back(id);
    }
    return ReaderGuard(std::move(kept));
}

std::chrono::milliseconds forget_wait() {
    constexpr unsigned long long unset = ~0ULL;
    unsigned long long ms = failure_injection::millis_from_env("TOLVAR_FORGET_BARRIER_WAIT_MS", unset);
    if (ms == unset) return std::chrono::seconds(5);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<unsigned long long>(ms, 1000000000000ULL)));
}

std::optional<ForgetGuard> begin_forget(std::vector<std::string> ids, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    // Marks are a set without counts: if two forgets shared an id, the first to finish would
    // unmark it for both.
    while (r.any_forgotten(ids)) {
        if (r.changed.wait_until(lock, deadline) == std::cv_status::timeout && r.any_forgotten(ids)) return std::nullopt;
    }
    // Marked before the wait, so that no new reader can enter and the counts only fall. A caller
    // that itself reads one of these ids would wait out the whole limit.
    for (const auto& id : ids) r.forgetting.insert(id);
    while (r.any_read(ids)) {
        if (r.changed.wait_until(lock, deadline) == std::cv_status::timeout && r.any_read(ids)) {
            // Takes the marks back, so readers may enter again, and wakes any forget waiting for
            // them.
            for (const auto& id : ids) r.forgetting.erase(id);
            r.changed.notify_all();
            return std::nullopt;
        }
    }
    return ForgetGuard(std::move(ids));
}

}  // namespace tolvar::barrier
