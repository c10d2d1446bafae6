/*
 * Runs clean-ups on threads of their own and tracks them in one process-wide registry. A worker
 * waits for its turn, calls complete_forget, lets go of the store, then marks itself ended and
 * wakes waiters. Stop requests travel through a flag per worker, and ended threads are taken from
 * the list under the registry lock and joined after it is released.
 */
#include "memory/forget_worker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvar::memory {

namespace {

// Both flags are shared with the running thread, so they stay valid when this entry is moved
// within the vector or taken out of it.
struct CleanupWorker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> ended;
};

// `lock` guards `workers` and pairs with `changed`; it is held briefly, whereas one_at_a_time is
// held for a whole clean-up.
struct CleanupRegistry {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<CleanupWorker> workers;
    std::timed_mutex one_at_a_time;  // two clean-ups would VACUUM the same file
};

CleanupRegistry& cleanup_registry() {
    static auto* shared = new CleanupRegistry();  // never destroyed: a worker past its stop limit may still use it
    return *shared;
}

// Takes the ended workers out of the list; the caller joins them unlocked.
std::vector<CleanupWorker> take_ended_cleanups(CleanupRegistry& reg) {
    std::vector<CleanupWorker> ended;
    std::erase_if(reg.workers, [&](CleanupWorker& w) {
        if (!w.ended->load()) return false;
        ended.push_back(std::move(w));
        return true;
    });
    return ended;
}

// Destroying a std::thread that is still joinable terminates the process, so a list of taken
// workers must pass through here before it goes out of scope.
void join_cleanups(std::vector<CleanupWorker>& workers) {
    for (auto& w : workers)
        if (w.thread.joinable()) w.thread.join();
}

}  // namespace

// Also reaps workers that ended since the last call, which keeps the list from growing with
// finished threads.
void clean_up_in_background(std::shared_ptr<db::ChatDb> db, inference::DataPaths paths, EntityKind kind,
                            std::string id, ForgetCommitted committed, CleanupOptions options) {
    auto& reg = cleanup_registry();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    options.stop_requested = [stop] { return stop->load(); };
    std::vector<CleanupWorker> finished;
    {
        // Held until the worker is in the list; the new thread needs this lock to report its end,
        // so it cannot do so before it is registered.
        std::lock_guard guard(reg.lock);
        finished = take_ended_cleanups(reg);
        CleanupWorker worker{{}, stop, ended};
        worker.thread = std::thread([&reg, stop, ended, db = std::move(db), paths = std::move(paths), kind,
                                     id = std::move(id), committed = std::move(committed),
                                     options = std::move(options)]() mutable {
            {
                std::unique_lock turn(reg.one_at_a_time, std::defer_lock);
                // Waiting in slices of 50 ms lets a queued worker notice a stop request while
                // another clean-up holds the turn.
                while (!stop->load() && !turn.try_lock_for(std::chrono::milliseconds(50))) {
                }
                if (turn.owns_lock() && !stop->load())
                    (void)complete_forget(*db, paths, kind, id, committed.row_id, committed.step, committed.record_id,
                                          options);
                // What the clean-up holds goes before the quit may close the store.
                options = {};
                db.reset();
            }
            {
                // Setting the flag under the lock keeps stop_cleanups from missing the wake-up
                // between its check and its wait.
                std::lock_guard guard(reg.lock);
                ended->store(true);
            }
            reg.changed.notify_all();
        });
        reg.workers.push_back(std::move(worker));
    }
    join_cleanups(finished);
}

// Returns without waiting; workers still queued for their turn are counted too.
std::size_t ask_cleanups_to_stop() {
    auto& reg = cleanup_registry();
    std::lock_guard guard(reg.lock);
    std::size_t running = 0;
    for (auto& w : reg.workers) {
        w.stop->store(true);
        if (!w.ended->load()) ++running;
    }
    return running;
}

bool stop_cleanups(std::chrono::milliseconds limit) {
    auto& reg = cleanup_registry();
    std::vector<CleanupWorker> finished;
    bool none_left = false;
    {
        std::unique_lock guard(reg.lock);
        for (auto& w : reg.workers) w.stop->store(true);
        none_left = reg.changed.wait_for(guard, limit, [&] {
            return std::ranges::all_of(reg.workers, [](const CleanupWorker& w) { return w.ended->load(); });
        });
        // Past the limit, workers still running stay in the list, and those that did end are
        // joined.
        finished = take_ended_cleanups(reg);
    }
    join_cleanups(finished);
    return none_left;
}

std::size_t running_cleanups() {
    auto& reg = cleanup_registry();
    std::lock_guard guard(reg.lock);
    return static_cast<std::size_t>(
        std::ranges::count_if(reg.workers, [](const CleanupWorker& w) { return !w.ended->load(); }));
}

}  // namespace tolvar::memory
