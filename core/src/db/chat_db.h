// ChatDb: the one shared writer connection, behind one mutex.
//
// Every store of the core runs its SQL inside a closure passed to with_conn
// or with_conn_mut. The closure runs with the mutex held from start to end,
// so a sequence of statements inside one closure never interleaves with
// another caller. The lock is not re-entrant: never call ChatDb from inside a
// closure. While the store is released (erasing everything) the connection is
// absent and every call answers StoreUnavailable without running the closure.
#pragma once

#include <chrono>
#include <thread>

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::db {

template <class F>
concept ConnClosure = requires(F f, Connection& c) {
    { f(c) };
};

class ChatDb {
public:
    ChatDb() = default;
    explicit ChatDb(Connection conn) : conn_(std::move(conn)) {}

    // The closure returns Result<T>; with_conn answers it unchanged.
    template <ConnClosure F>
    auto with_conn(F&& f) -> std::invoke_result_t<F, Connection&> {
        std::lock_guard lock(mutex_);
        if (!conn_) return std::unexpected(CoreError(errors::StoreUnavailable{}));
        return f(*conn_);
    }

    // The same, for closures that open a transaction on the connection.
    template <ConnClosure F>
    auto with_conn_mut(F&& f) -> std::invoke_result_t<F, Connection&> {
        return with_conn(std::forward<F>(f));
    }

    // Takes the connection out (the store is released) and answers it.
    std::optional<Connection> release() {
        std::lock_guard lock(mutex_);
        return std::exchange(conn_, std::nullopt);
    }

    void replace(Connection conn) {
        std::lock_guard lock(mutex_);
        conn_ = std::move(conn);
    }

    // For the erase, which never waits for the lock without limit: tries it
    // every 10 ms until the budget passes or `give_up` answers true, then runs
    // f on the connection slot itself (f may take the connection out). False
    // when the lock was not taken.
    template <class GiveUp, class F>
    bool try_with_slot(std::chrono::milliseconds budget, GiveUp&& give_up, F&& f) {
        const auto deadline = std::chrono::steady_clock::now() + budget;
        std::unique_lock lock(mutex_, std::defer_lock);
        while (!lock.try_lock()) {
            if (give_up() || std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        f(conn_);
        return true;
    }

    bool available() {
        std::lock_guard lock(mutex_);
        return conn_.has_value();
    }

private:
    std::mutex mutex_;
    std::optional<Connection> conn_;
};

using SharedChatDb = std::shared_ptr<ChatDb>;

}  // namespace tolvar::db
