// The computer's side of the link: whom it admits (paired devices, pairing
// attempts while an offer is open, strangers at most once a minute), the
// record of each admitted connection, and the reply states that linked
// devices stream and resume.
//
// One rule: locks are short and separate (strangers, connections, replies,
// name, change callback, each reply's body and handle, each connection's
// ledger row); the only nesting is the replies lock over one reply's body or
// handle. The audit, the change callback and the kicks run after the lock
// that found them is released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend.h"
#include "device_link/peer_kind.h"
#include "pairing.h"
#include "pairs.h"
#include "stream.h"
#include "tasks.h"

namespace tolvar::link::host {

inline constexpr std::size_t strangers_limit = 256;

struct ChangeHolder {
    std::mutex mutex;
    std::function<void()> callback;
    void call();
};

struct KindCell {
    std::mutex mutex;
    device_link::DeviceKind kind = device_link::DeviceKind::computer;
};

// A one-byte value others wait on.
class Watched {
public:
    std::uint8_t set(std::uint8_t value);
    std::uint8_t get() const;
    // The value once it is not 0; none at the deadline.
    std::optional<std::uint8_t> wait_nonzero(Deadline deadline) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint8_t value_ = 0;
};

class Conn : public std::enable_shared_from_this<Conn> {
public:
    Conn(std::string device, std::uint8_t kind, std::unique_ptr<backend::AuditRow> row,
         std::shared_ptr<ChangeHolder> changes);

    const std::string& device() const { return device_; }
    std::uint8_t kind() const { return kind_; }
    Clock::time_point admitted_at() const { return admitted_at_; }

    // The close value: 3 when sharing pauses, 2 when the device is removed.
    std::uint8_t mark_closing(std::uint8_t value) { return kick_.set(value); }
    std::optional<std::uint8_t> until_closing(Deadline deadline) const { return kick_.wait_nonzero(deadline); }
    // Finishes the ledger row once; failed for a pairing connection that did not pair.
    // While a stream of the connection is still served the row waits for
    // its end, so it counts the bytes of a reply sent just before the close.
    void close();
    // Held by the task serving one of the connection's streams, taken before
    // that task starts.
    std::shared_ptr<void> hold_stream();
    bool is_closed() const { return closed_flag_.load(); }

    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> paired{false};

private:
    void finish_row(std::unique_ptr<backend::AuditRow> row);

    std::string device_;
    Clock::time_point admitted_at_;
    Watched kick_;
    Watched closed_;
    std::shared_ptr<ChangeHolder> changes_;
    std::mutex row_mutex_;
    std::unique_ptr<backend::AuditRow> row_;
    std::size_t streams_ = 0;
    std::uint8_t kind_;
    std::atomic<bool> closed_flag_{false};
};

class ReplyState final : public backend::ReplySink {
public:
    struct Done { std::string finish; std::uint32_t tokens = 0; };
    struct Failed { std::string kind; std::string message; };
    struct Body {
        std::string text;
        std::optional<std::variant<Done, Failed>> end;
        std::optional<Clock::time_point> end_time;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> memories;
    };

    static std::shared_ptr<ReplyState> create(std::string req) { return std::make_shared<ReplyState>(std::move(req)); }
    explicit ReplyState(std::string req) : req_(std::move(req)) {}

    const std::string& req() const { return req_; }
    void set_handle(std::shared_ptr<backend::ReplyHandle> handle);
    void cancel();
    bool cancelled() const { return cancelled_.load(); }
    bool ended();
    // Runs f with the body locked.
    template <class F>
    auto with_body(F&& f) {
        std::lock_guard lock(body_mutex_);
        return f(body_);
    }

    // The notifier: read the version before the state, then wait past it, so
    // no change between the read and the wait is lost.
    std::uint64_t version() const;
    void wait_change(std::uint64_t seen);
    void wake();

    std::atomic<int> watchers{0};

    void text(std::string_view piece) override;
    void memories(std::uint32_t used, std::uint32_t available) override;
    void end(std::string finish, std::uint32_t tokens) override;
    void error(std::string kind, std::string message) override;

private:
    std::string req_;
    // The version shares the body's lock: a piece of text costs one lock, and
    // a change and its version are never seen apart.
    mutable std::mutex body_mutex_;
    Body body_;
    std::condition_variable notify_;
    std::uint64_t version_ = 0;
    std::mutex handle_mutex_;
    std::shared_ptr<backend::ReplyHandle> handle_;
    std::atomic<bool> cancelled_{false};
};

struct HostParts {
    std::string own_id;
    std::string name;
    std::shared_ptr<pairs::Pairs> pairs;
    std::shared_ptr<backend::ChatBackend> backend;
    std::shared_ptr<backend::Audit> audit;
    std::shared_ptr<pairing::Offers> offers;
    std::shared_ptr<KindCell> kind;
    std::shared_ptr<std::atomic<std::uint64_t>> limit;
};

class Host {
public:
    static std::shared_ptr<Host> with_kind_and_limit(HostParts parts);
    explicit Host(HostParts parts);
    ~Host();

    // The admitted connection, or the refusal code.
    std::expected<std::shared_ptr<Conn>, std::uint8_t> admit(std::string_view device);

    device_link::DeviceKind kind() const;
    std::string my_name() const;
    void set_name(std::string name);
    std::vector<std::string> connected();
    void on_change(std::function<void()> callback);
    std::vector<std::shared_ptr<Conn>> begin_pause();
    void pause() { (void)begin_pause(); }
    void revoke(std::string_view device);
    bool paused() const { return paused_.load(std::memory_order_acquire); }

    const std::string& own_id() const { return parts_.own_id; }
    pairs::Pairs& pairs() const { return *parts_.pairs; }
    backend::ChatBackend& backend() const { return *parts_.backend; }
    backend::Audit& audit() const { return *parts_.audit; }
    pairing::Offers& offers() const { return *parts_.offers; }
    std::uint64_t limit() const { return parts_.limit->load(); }

    // The reply table, for the request loop.
    enum class Taken { fresh, same, busy };
    std::pair<Taken, std::shared_ptr<ReplyState>> take_reply(const std::string& device, const std::string& chat,
                                                            const std::string& req);
    std::shared_ptr<ReplyState> find_reply(const std::string& device, const std::string& chat, const std::string& req);
    void drop_reply(const std::string& device, const std::string& chat, const ReplyState& state);
    // Cancels the reply when nobody streams it once the wait is over.
    void watch_orphan(std::shared_ptr<ReplyState> state);

private:
    using Key = std::pair<std::string, std::string>;

    HostParts parts_;
    std::shared_ptr<ChangeHolder> changes_ = std::make_shared<ChangeHolder>();
    mutable std::mutex name_mutex_;
    std::mutex replies_mutex_;
    std::map<Key, std::shared_ptr<ReplyState>> replies_;
    std::mutex connections_mutex_;
    std::map<std::string, std::vector<std::weak_ptr<Conn>>> connections_;
    std::mutex strangers_mutex_;
    std::map<std::string, Clock::time_point> strangers_;
    std::atomic<bool> paused_{false};
    Tasks watchdogs_;
};

}  // namespace tolvar::link::host
