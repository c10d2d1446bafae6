// Two connected ends of a local stream socket (socketpair), each a send and
// a receive half, with the faults a network shows. Tests, the in-memory
// dialer and the pipe tool carry link streams on it until the QUIC
// transport does.
//
// One rule: break_now() loses everything in flight, both ways, and fails
// both ends from then on, like a dropped connection; finish() is a clean end
// after the bytes written.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "stream.h"

namespace tolvar::link {

struct PairFaults {
    std::atomic<bool> broken{false};
    std::atomic<std::int64_t> delay_us{0};
};

class SocketEnd final : public SendStream, public RecvStream {
public:
    SocketEnd(int fd, std::shared_ptr<PairFaults> faults);
    ~SocketEnd() override;
    SocketEnd(const SocketEnd&) = delete;
    SocketEnd& operator=(const SocketEnd&) = delete;

    Io<> write(std::string_view bytes) override;
    Io<> finish() override;
    Io<std::size_t> read(std::span<char> into, Deadline deadline) override;
    void stop() override;

    void break_now();

private:
    int fd_;
    int wake_[2] = {-1, -1};  // stop() writes here, so a waiting read returns
    std::shared_ptr<PairFaults> faults_;
    std::atomic<bool> stopped_{false};
};

// Breaks a pair later without keeping its ends open.
struct PairBreaker {
    std::weak_ptr<SocketEnd> a, b;
    void break_now() const;
    bool gone() const { return a.expired() && b.expired(); }
};

class StreamPair {
public:
    // Fails only when the system refuses a socket pair.
    static Io<StreamPair> make();

    Duplex near() const { return {a_, a_}; }
    Duplex far() const { return {b_, b_}; }
    // The knobs: every later write waits this long first; break_now() drops
    // the connection.
    void set_delay(std::chrono::microseconds delay) const { faults_->delay_us = delay.count(); }
    void break_now() const { a_->break_now(), b_->break_now(); }
    bool broken() const { return faults_->broken; }
    PairBreaker breaker() const { return {a_, b_}; }

private:
    std::shared_ptr<PairFaults> faults_;
    std::shared_ptr<SocketEnd> a_, b_;
};

}  // namespace tolvar::link
