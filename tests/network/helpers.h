// Small pieces the network tests share: a clock the test moves, listeners
// that record what they hear, and a fresh store per test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "network/broker.h"
#include "network/fixture.h"
#include "network/ledger.h"
#include "support/temp_dir.h"

namespace tolvar::testing {

// What a listener hears, in order; held, its first note stays inside the
// call that makes it until the test lets it go (at most 10 s), as a window
// busy in its send while other threads go on.
class HeardInOrder {
public:
    explicit HeardInOrder(bool hold_first) : hold_(hold_first) {}
    void note(std::string what, bool may_hold = true) {
        std::unique_lock lock(mutex_);
        heard_.push_back(std::move(what));
        changed_.notify_all();
        if (may_hold && hold_ && heard_.size() == 1) changed_.wait_for(lock, std::chrono::seconds(10), [&] { return let_go_; });
    }
    // Whether n notes came within the limit.
    bool at_least(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return heard_.size() >= n; });
    }
    void let_go() {
        {
            std::lock_guard lock(mutex_);
            let_go_ = true;
        }
        changed_.notify_all();
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex_);
        return heard_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> heard_;
    bool let_go_ = false;
    const bool hold_;
};

class ManualClock final : public network::LedgerClock {
public:
    explicit ManualClock(std::int64_t start) : now_(start) {}
    std::int64_t now_ms() const override { return now_.load(); }
    void set(std::int64_t ms) { now_ = ms; }
    void advance(std::int64_t ms) { now_ += ms; }

private:
    std::atomic<std::int64_t> now_;
};

class RecordingListener final : public network::EventListener {
public:
    explicit RecordingListener(bool keep = true) : keep_(keep) {}
    bool send(network::NetworkEvent event) override {
        std::lock_guard lock(mutex_);
        sent.push_back(std::move(event));
        return keep_;
    }
    void forgotten(const std::string& id) override {
        std::lock_guard lock(mutex_);
        forgotten_ids.push_back(id);
    }
    std::vector<network::NetworkEvent> sent;
    std::vector<std::string> forgotten_ids;

private:
    std::mutex mutex_;
    bool keep_;
};

// Records every question shown and lets a test wait for the n-th one.
class QuestionWindow final : public network::ConsentListener {
public:
    explicit QuestionWindow(bool keep = true) : keep_(keep) {}
    bool send(network::ConsentRequest request) override {
        {
            std::lock_guard lock(mutex_);
            shown_.push_back(std::move(request));
        }
        arrived_.notify_all();
        return keep_;
    }
    bool settled(const std::string& request_id) override {
        std::lock_guard lock(mutex_);
        settled_.push_back(request_id);
        return keep_;
    }
    std::vector<std::string> settled_ids() {
        std::lock_guard lock(mutex_);
        return settled_;
    }
    // The n-th question (1-based), waiting at most 10 s for it.
    network::ConsentRequest wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        bool came = arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return shown_.size() >= n; });
        if (!came) return {};
        return shown_[n - 1];
    }
    std::vector<network::ConsentRequest> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<network::ConsentRequest> shown_;
    std::vector<std::string> settled_;
    bool keep_;
};

struct LedgerFixture {
    TempDir dir;
    db::SharedChatDb db = open_network_store(dir / "tolvar.sqlite3");
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000'000);
    std::shared_ptr<network::LedgerStore> ledger = std::make_shared<network::LedgerStore>(db, clock);

    std::int64_t count(std::string_view sql) {
        auto n = db->with_conn([&](db::Connection& conn) -> Result<std::int64_t> {
            auto v = conn.query_value<std::int64_t>(sql);
            if (!v) return std::unexpected(CoreError(v.error()));
            return v->value_or(-1);
        });
        return n ? *n : -1;
    }
};

}  // namespace tolvar::testing
