// Test doubles of the chat service's seams: a clock tests move, thread
// starts that can be refused, a recording sink, a scripted reply worker and
// an attachment lookup over a map.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "chat/service/service.h"
#include "thread_name.h"

namespace tolvar::testing {

namespace cs = chat::service;

// Time moves only by sleeps and waits (each also yields 1 ms of real time,
// so threads that poll it still make progress).
class FakeClock final : public cs::Clock {
public:
    time_point now() const override { return time_point(std::chrono::nanoseconds(ns_.load())); }
    // Order matters here: the simulated ticker failure comes first, so a sleep that throws is
    // neither recorded nor moves the time.
    void sleep_for(std::chrono::nanoseconds d) const override {
        // The ticker is recognised by its thread name, so other threads that share this clock keep
        // sleeping normally.
        if (throw_on_ticker.load() && thread_name::current() == "tolvar-chat-ticker")
            throw std::runtime_error("ticker failure");
        {
            // The lock covers only the list. Holding it through the real sleep below would make
            // sleeping threads queue behind each other.
            std::lock_guard lock(mutex_);
            sleeps.push_back(d);
        }
        // The whole duration passes at once: a 10 s sleep moves this clock by 10 s and costs about
        // 1 ms of real time.
        ns_ += d.count();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Moves the time by at most 500 ms a call, even when the wait is notified early, so a 2 s
    // deadline takes four calls to reach. The real wait releases the lock for up to 1 ms, which
    // lets a notifier in. Nothing is returned, so callers must check their condition again. These
    // waits are not added to `sleeps`.
    void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  std::chrono::nanoseconds d) const override {
        ns_ += std::min<std::int64_t>(d.count(), 500'000'000);
        cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    // Wakes nobody and records nothing; other threads notice the new time at their next now().
    void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

    mutable std::mutex mutex_;
    mutable std::vector<std::chrono::nanoseconds> sleeps;
    std::atomic<bool> throw_on_ticker{false};

private:
    // Starts at one second, not zero. It is mutable because the const sleeps and waits move it,
    // and atomic because now() reads it without the mutex.
    mutable std::atomic<std::int64_t> ns_{1'000'000'000};
};

// Starts threads like the system, except those it is told to refuse.
class Threads final : public cs::ThreadStarter {
public:
    // A refused name gets the error back and its body never runs; the match is on the exact name.
    std::expected<std::thread, std::string> start(std::string name, std::function<void()> body) override {
        if (refuse.count(name)) return std::unexpected(std::string("Resource temporarily unavailable"));
        return cs::system_threads()->start(std::move(name), std::move(body));
    }
    // Read without a lock, so change it only while no other thread can call start().
    std::set<std::string> refuse;
};

struct Received {
    std::string json;
    cs::Clock::time_point at;
};

class RecordingSink final : public cs::ChatEventSink {
public:
    // The default stamps events with real time. Pass the FakeClock that the service uses when a
    // test compares the times of events.
    explicit RecordingSink(std::shared_ptr<const cs::Clock> clock = cs::system_clock()) : clock_(std::move(clock)) {}
    void send(cs::ChatEvent event) override {
        // The event is stamped and stored under one lock, so the list keeps the order in which
        // sends got in.
        std::lock_guard lock(mutex_);
        received_.push_back({cs::to_json_text(event), clock_->now()});
        changed_.notify_all();
    }
    std::vector<Received> received() {
        // Hands out a copy, so a test can walk through it while other threads keep sending.
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        // Leaves the locking to received(): the mutex is not recursive, so taking it here as well
        // would deadlock.
        for (auto& r : received()) out.push_back(r.json);
        return out;
    }
    // Waits (real time) until an event contains `needle`.
    bool wait_for(const std::string& needle, std::chrono::milliseconds budget = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        // The condition is checked before the first wait, so an event that came earlier counts
        // too. Each call searches from the first event again; to wait for a second match, the
        // needle must tell the two apart. False means the budget ran out.
        return changed_.wait_for(lock, budget, [&] {
            for (auto& r : received_)
                if (r.json.find(needle) != std::string::npos) return true;
            return false;
        });
    }

private:
    std::shared_ptr<const cs::Clock> clock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> received_;
};

// A reply worker the test scripts; `gate` holds it until opened.
class ScriptedWorker final : public cs::ReplyWorker {
public:
    using Script = std::function<std::expected<void, cs::Failure>(cs::Inner&, cs::ReplyJob&, cs::Emitter&)>;
    std::expected<void, cs::Failure> run_reply(cs::Inner& inner, cs::ReplyJob& job, cs::Emitter& emitter) override {
        // Counted before the script runs, so a test can see that a reply has started while the
        // gate still holds it.
        ++runs;
        Script s;
        {
            std::lock_guard lock(mutex_);
            // The script is copied under the lock and run outside it, so a held reply does not
            // stop a test from setting another script. With no script the reply succeeds at once
            // and emits nothing.
            s = script;
        }
        if (s) return s(inner, job, emitter);
        return {};
    }
    void after_turn(cs::Inner&, const cs::ReplyJob&, const cs::SharedSink&) override { ++after_turns; }

    // Blocks until open() or, when `honour_stop`, until the job is stopped.
    void block(bool honour_stop) {
        std::lock_guard lock(mutex_);
        script = [this, honour_stop](cs::Inner&, cs::ReplyJob& job, cs::Emitter&) -> std::expected<void, cs::Failure> {
            std::unique_lock gate_lock(gate_mutex_);
            // Stopping a job does not notify this condition variable, so the loop looks again
            // every 5 ms; poke() only makes it look sooner.
            while (!open_ && !(honour_stop && cs::is_stopped(job.stop)))
                gate_cv_.wait_for(gate_lock, std::chrono::milliseconds(5));
            return {};
        };
    }
    void open() {
        {
            std::lock_guard lock(gate_mutex_);
            // Nothing closes the gate again, so after this a script set by block() returns at
            // once.
            open_ = true;
        }
        gate_cv_.notify_all();
    }
    void poke() { gate_cv_.notify_all(); }

    std::mutex mutex_;
    Script script;
    std::atomic<int> runs{0};
    std::atomic<int> after_turns{0};

private:
    std::mutex gate_mutex_;
    std::condition_variable gate_cv_;
    bool open_ = false;
};

class FakeCloud final : public cloud::CloudManager {
public:
    Result<std::optional<cloud::ProviderState>> state(db::Connection&, std::string_view id) override {
        // Counted before the failure check, so failed reads are in the number as well. An unknown
        // id is an empty answer, not an error.
        ++reads;
        if (fail) return std::unexpected(CoreError::storage("cloud list unreadable"));
        if (auto it = servers.find(std::string(id)); it != servers.end()) return it->second;
        return std::nullopt;
    }
    // Unlike state(), this ignores `fail` and leaves `reads` alone.
    std::optional<std::string> label_of(db::Connection&, std::string_view id) override {
        if (auto it = servers.find(std::string(id)); it != servers.end()) return it->second.label;
        return std::nullopt;
    }
    std::map<std::string, cloud::ProviderState> servers;
    bool fail = false;
    int reads = 0;
};

class FakeRemote final : public chat::remote::RemoteChat {
public:
    std::vector<chat::remote::Peer> peers() override { return {}; }
    std::expected<chat::remote::RemoteFinish, chat::remote::RemoteError> stream(const chat::remote::RemoteRequest&,
                                                                                const providers::CancelPair&,
                                                                                chat::remote::RemoteSink&) override {
        return std::unexpected(chat::remote::RemoteError{"unreachable", "Your computer is not reachable."});
    }
    std::expected<void, chat::remote::RemoteError> check(std::string_view device, std::string_view) override {
        if (device == "asleep") return std::unexpected(chat::remote::RemoteError{"unreachable", "Your computer is not reachable."});
        return {};
    }
    // The model name picks the answer: "vision" has the first mark set, "text" has default marks,
    // and other names have no marks at all, which is not the same as marks that are all off.
    std::optional<chat::remote::RemoteMarks> marks(std::string_view, std::string_view model) override {
        if (model == "vision") return chat::remote::RemoteMarks{true, false, false};
        if (model == "text") return chat::remote::RemoteMarks{};
        return std::nullopt;
    }
};

}  // namespace tolvar::testing
