// What the link benches stand in for the parts of a computer they do not
// measure: every device paired, every connection admitted, no ledger row,
// and a backend that writes each reply as fast as it can.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend.h"
#include "pairs.h"
#include "wire.h"

namespace tolvar::link::bench {

class AllPaired final : public pairs::Pairs {
public:
    bool is_paired(std::string_view) override { return true; }
    std::size_t paired_count() override { return 1; }
    std::expected<void, std::string> add(std::string_view, std::string_view, std::optional<std::string_view>) override { return {}; }
    std::expected<void, std::string> add_kind(std::string_view, std::string_view, std::optional<std::string_view>,
                                              std::optional<tolvar::device_link::DeviceKind>) override { return {}; }
    std::optional<std::string> name_of(std::string_view) override { return "bench"; }
};

class NoRow final : public backend::AuditRow {
public:
    void finish(std::uint64_t, std::uint64_t, bool) override {}
};

class Admits final : public backend::Audit {
public:
    std::expected<std::unique_ptr<backend::AuditRow>, std::uint8_t> admit(std::string_view, std::uint8_t) override {
        return std::make_unique<NoRow>();
    }
    std::expected<std::unique_ptr<backend::AuditRow>, bool> chat_use(std::string_view) override {
        return std::make_unique<NoRow>();
    }
};

// The producer is a thread that waits for the next reply, as a running
// engine does; a thread started per reply would time the scheduler.
class FullSpeed final : public backend::ChatBackend {
public:
    using Produce = std::function<void(backend::ReplySink&)>;
    explicit FullSpeed(Produce produce) : produce_(std::move(produce)) {}
    ~FullSpeed() override {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
    }
    std::vector<wire::ModelInfo> models() override { return {}; }
    bool has_model(std::string_view) override { return true; }
    std::expected<std::shared_ptr<backend::ReplyHandle>, std::string> start(std::string_view, backend::ChatStart,
                                                                           std::shared_ptr<backend::ReplySink> sink) override {
        {
            std::lock_guard lock(mutex_);
            next_ = std::move(sink);
        }
        wake_.notify_all();
        return std::shared_ptr<backend::ReplyHandle>();
    }

private:
    Produce produce_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<backend::ReplySink> next_;
    bool quit_ = false;
    std::jthread thread_{[this] {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return quit_ || next_; });
            if (quit_) return;
            auto sink = std::move(next_);
            lock.unlock();
            produce_(*sink);
            lock.lock();
        }
    }};
};

}  // namespace tolvar::link::bench
