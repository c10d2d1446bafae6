// A dialer that reaches a host in this process: each opened stream is a
// socket pair whose far end the host serves on a thread of the dialer's own.
// It stands in for the QUIC endpoint until that transport lands, and keeps
// its rules: one cached connection admitted once, closed when the host
// kicks it (paused or removed) or when the dialer resets.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "dialer.h"
#include "host.h"
#include "stream_pair.h"
#include "tasks.h"

namespace tolvar::link::peer {

class MemoryDialer final : public Dialer {
public:
    MemoryDialer(std::shared_ptr<host::Host> host, std::string own_id);
    ~MemoryDialer() override;

    Io<Duplex> open() override;
    void reset() override;
    std::string peer() const override { return host_->own_id(); }
    bool paused() const override { return paused_.load(); }

    // Test knobs: every later stream writes this slowly; breaks every stream now.
    void set_delay(std::chrono::microseconds delay);
    void break_streams();
    std::size_t dials() const { return dials_.load(); }

private:
    struct Connection {
        std::shared_ptr<host::Conn> conn;
        std::vector<PairBreaker> streams;
    };
    void drop(Connection& connection);

    std::shared_ptr<host::Host> host_;
    std::string own_id_;
    std::mutex mutex_;
    std::optional<Connection> current_;
    std::chrono::microseconds delay_{0};
    std::atomic<bool> paused_{false};
    std::atomic<std::size_t> dials_{0};
    Tasks tasks_;
};

}  // namespace tolvar::link::peer
