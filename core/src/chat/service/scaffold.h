// The chat service's small building blocks: set-once slots, the stop token
// every reply and provider watches, the clock and sleeper seams behind every
// wait, the store-step runner and the thread-start seam.
//
// One rule: nothing in the service reads the clock, sleeps or starts a
// thread except through these, so tests can drive time and refuse threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "core_error.h"
#include "db/chat_db.h"
#include "providers/types.h"

namespace tolvar::chat::service {

// A slot filled at most once; the first install wins, later ones are ignored.
template <class T>
class SetOnce {
public:
    // True when this call installed the value.
    bool set(T value) {
        std::lock_guard lock(mutex_);
        if (value_) return false;
        value_ = std::move(value);
        return true;
    }
    std::optional<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
};

// The engine wire's pair of flags, so providers watch the very same flags:
// stopped when its own flag or its parent is set. Copies share the flags.
using StopToken = providers::CancelPair;
inline StopToken fresh_token() { return StopToken{}; }
inline void stop(const StopToken& token) { token.own.cancel(); }
inline bool is_stopped(const StopToken& token) { return token.is_set(); }

// The monotonic clock and the sleeps of the service.
class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Sleeps the whole duration (a sleep cut short by a signal resumes).
    virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;
    // Waits on cv for at most `duration`; the fake clock advances instead.
    virtual void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          std::chrono::nanoseconds duration) const = 0;
};

class SystemClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::nanoseconds duration) const override { std::this_thread::sleep_for(duration); }
    void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  std::chrono::nanoseconds duration) const override {
        cv.wait_for(lock, duration);
    }
};

std::shared_ptr<const Clock> system_clock();

// Starts named threads; a test can make it refuse. Errors carry the system's text.
class ThreadStarter {
public:
    virtual ~ThreadStarter() = default;
    virtual std::expected<std::thread, std::string> start(std::string name, std::function<void()> body) = 0;
};

class SystemThreads final : public ThreadStarter {
public:
    std::expected<std::thread, std::string> start(std::string name, std::function<void()> body) override;
};

std::shared_ptr<ThreadStarter> system_threads();

// One store step on the shared connection. A closure that never runs (the
// store is closed) gives StoreUnavailable.
template <class T, class F>
Result<T> run_step(db::ChatDb& db, F&& step) {
    std::optional<Result<T>> out;
    auto ran = db.with_conn([&](db::Connection& conn) -> Result<> {
        out.emplace(step(conn));
        return {};
    });
    if (!out) return std::unexpected(ran ? CoreError(errors::StoreUnavailable{}) : ran.error());
    return std::move(*out);
}

// A step that gives no value.
template <class F>
Result<std::monostate> unit_step(db::ChatDb& db, F&& step) {
    return run_step<std::monostate>(db, [&](db::Connection& conn) -> Result<std::monostate> {
        TRY(step(conn));
        return std::monostate{};
    });
}

// "tolvar-chat: could not {phrase}: {error}" on standard error.
void report_failure(std::string_view phrase, const CoreError& error);
// The same line for a failed step; nothing on success.
template <class T>
void report_step_failure(std::string_view phrase, const Result<T>& result) {
    if (!result) report_failure(phrase, result.error());
}
// One line on standard error with the "tolvar-chat: " prefix.
void log_line(std::string_view text);

}  // namespace tolvar::chat::service
