#include "host.h"

#include <algorithm>

#include "timing.h"

namespace tolvar::link::host {

void ChangeHolder::call() {
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex);
        callback = this->callback;
    }
    if (callback) callback();
}

std::uint8_t Watched::set(std::uint8_t value) {
    std::lock_guard lock(mutex_);
    auto before = std::exchange(value_, value);
    changed_.notify_all();
    return before;
}

std::uint8_t Watched::get() const {
    std::lock_guard lock(mutex_);
    return value_;
}

std::optional<std::uint8_t> Watched::wait_nonzero(Deadline deadline) const {
    std::unique_lock lock(mutex_);
    auto set = [&] { return value_ != 0; };
    if (deadline) {
        if (!changed_.wait_until(lock, *deadline, set)) return std::nullopt;
    } else {
        changed_.wait(lock, set);
    }
    return value_;
}

Conn::Conn(std::string device, std::uint8_t kind, std::unique_ptr<backend::AuditRow> row,
           std::shared_ptr<ChangeHolder> changes)
    : device_(std::move(device)),
      admitted_at_(Clock::now()),
      changes_(std::move(changes)),
      row_(std::move(row)),
      kind_(kind) {}

void Conn::close() {
    closed_.set(1);
    if (!closed_flag_.exchange(true)) changes_->call();
    std::unique_ptr<backend::AuditRow> row;
    {
        std::lock_guard lock(row_mutex_);
        if (streams_ == 0) row = std::move(row_);
    }
    finish_row(std::move(row));
}

void Conn::finish_row(std::unique_ptr<backend::AuditRow> row) {
    if (row) row->finish(sent.load(), received.load(), kind_ == 1 && !paired.load());
}

std::shared_ptr<void> Conn::hold_stream() {
    {
        std::lock_guard lock(row_mutex_);
        ++streams_;
    }
    return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) {
        std::unique_ptr<backend::AuditRow> row;
        {
            std::lock_guard lock(self->row_mutex_);
            if (--self->streams_ == 0 && self->closed_flag_.load()) row = std::move(self->row_);
        }
        self->finish_row(std::move(row));
    });
}

// ---- reply state ----

void ReplyState::set_handle(std::shared_ptr<backend::ReplyHandle> handle) {
    if (cancelled_.load() && handle) handle->cancel();
    std::lock_guard lock(handle_mutex_);
    handle_ = std::move(handle);
}

void ReplyState::cancel() {
    cancelled_.store(true);
    std::shared_ptr<backend::ReplyHandle> handle;
    {
        std::lock_guard lock(handle_mutex_);
        handle = handle_;
    }
    if (handle) handle->cancel();
}

bool ReplyState::ended() {
    return with_body([](Body& b) { return b.end.has_value(); });
}

std::uint64_t ReplyState::version() const {
    std::lock_guard lock(body_mutex_);
    return version_;
}

void ReplyState::wait_change(std::uint64_t seen) {
    std::unique_lock lock(body_mutex_);
    notify_.wait(lock, [&] { return version_ != seen; });
}

void ReplyState::wake() {
    with_body([&](Body&) { ++version_; });
    notify_.notify_all();
}

void ReplyState::text(std::string_view piece) {
    with_body([&](Body& b) {
        b.text.append(piece);
        ++version_;
    });
    notify_.notify_all();
}

void ReplyState::memories(std::uint32_t used, std::uint32_t available) {
    with_body([&](Body& b) {
        b.memories = std::pair{used, available};
        ++version_;
    });
    notify_.notify_all();
}

void ReplyState::end(std::string finish, std::uint32_t tokens) {
    with_body([&](Body& b) {
        ++version_;
        if (b.end) return;
        b.end = Done{std::move(finish), tokens};
        b.end_time = Clock::now();
    });
    notify_.notify_all();
}

void ReplyState::error(std::string kind, std::string message) {
    with_body([&](Body& b) {
        ++version_;
        if (b.end) return;
        b.end = Failed{std::move(kind), std::move(message)};
        b.end_time = Clock::now();
    });
    notify_.notify_all();
}

// ---- host ----

std::shared_ptr<Host> Host::with_kind_and_limit(HostParts parts) { return std::make_shared<Host>(std::move(parts)); }

Host::Host(HostParts parts) : parts_(std::move(parts)) {
    if (!parts_.kind) parts_.kind = std::make_shared<KindCell>();
    if (!parts_.limit) parts_.limit = std::make_shared<std::atomic<std::uint64_t>>(5);
}

Host::~Host() { watchdogs_.stop_all(); }

std::expected<std::shared_ptr<Conn>, std::uint8_t> Host::admit(std::string_view device) {
    const auto now = Clock::now();
    std::uint8_t kind = 0;
    if (parts_.pairs->is_paired(device)) {
        if (parts_.pairs->is_paused(device)) return std::unexpected(2);
        kind = 0;
    } else if (parts_.offers->is_open(now)) {
        kind = 1;
    } else {
        std::lock_guard lock(strangers_mutex_);
        std::erase_if(strangers_, [&](const auto& e) { return now - e.second >= timing().stranger_window; });
        if (strangers_.contains(std::string(device)) || strangers_.size() >= strangers_limit) return std::unexpected(2);
        strangers_.emplace(std::string(device), now);
        kind = 2;
    }
    auto row = parts_.audit->admit(device, kind);
    if (!row) return std::unexpected(row.error());
    auto conn = std::make_shared<Conn>(std::string(device), kind, std::move(*row), changes_);
    {
        std::lock_guard lock(connections_mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            std::erase_if(it->second, [](const auto& w) { return w.expired(); });
            it = it->second.empty() ? connections_.erase(it) : std::next(it);
        }
        connections_[std::string(device)].push_back(conn);
    }
    if (kind == 0) changes_->call();
    return conn;
}

device_link::DeviceKind Host::kind() const {
    std::lock_guard lock(parts_.kind->mutex);
    return parts_.kind->kind;
}

std::string Host::my_name() const {
    std::lock_guard lock(name_mutex_);
    return parts_.name;
}

void Host::set_name(std::string name) {
    std::lock_guard lock(name_mutex_);
    parts_.name = std::move(name);
}

std::vector<std::string> Host::connected() {
    std::vector<std::pair<Clock::time_point, std::string>> devices;
    {
        std::lock_guard lock(connections_mutex_);
        for (const auto& [device, list] : connections_) {
            std::optional<Clock::time_point> earliest;
            for (const auto& weak : list)
                if (auto c = weak.lock(); c && c->kind() == 0 && !c->is_closed())
                    if (!earliest || c->admitted_at() < *earliest) earliest = c->admitted_at();
            if (earliest) devices.emplace_back(*earliest, device);
        }
    }
    std::ranges::sort(devices);
    std::vector<std::string> names;
    for (const auto& [at, device] : devices) names.push_back(parts_.pairs->name_of(device).value_or(""));
    return names;
}

void Host::on_change(std::function<void()> callback) {
    std::function<void()> previous;
    std::lock_guard lock(changes_->mutex);
    previous = std::exchange(changes_->callback, std::move(callback));
}

std::vector<std::shared_ptr<Conn>> Host::begin_pause() {
    paused_.store(true, std::memory_order_release);
    std::vector<std::shared_ptr<Conn>> live;
    {
        std::lock_guard lock(connections_mutex_);
        for (const auto& [device, list] : connections_)
            for (const auto& weak : list)
                if (auto c = weak.lock()) live.push_back(c);
    }
    for (const auto& c : live) c->mark_closing(3);
    {
        std::lock_guard lock(replies_mutex_);
        for (const auto& [key, state] : replies_) state->cancel();
        replies_.clear();
    }
    return live;
}

void Host::revoke(std::string_view device) {
    std::vector<std::shared_ptr<ReplyState>> states;
    {
        std::lock_guard lock(replies_mutex_);
        for (auto it = replies_.begin(); it != replies_.end();) {
            if (it->first.first == device) {
                it->second->error("removed", "Your computer no longer has this reply.");
                states.push_back(it->second);
                it = replies_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::vector<std::weak_ptr<Conn>> list;
    {
        std::lock_guard lock(connections_mutex_);
        if (auto it = connections_.find(std::string(device)); it != connections_.end()) {
            list = std::move(it->second);
            connections_.erase(it);
        }
    }
    for (const auto& weak : list)
        if (auto c = weak.lock()) c->mark_closing(2);
    for (const auto& s : states) s->cancel();
}

std::pair<Host::Taken, std::shared_ptr<ReplyState>> Host::take_reply(const std::string& device, const std::string& chat,
                                                                   const std::string& req) {
    const auto now = Clock::now();
    std::lock_guard lock(replies_mutex_);
    // Ended replies stay resumable for a while, then go.
    std::erase_if(replies_, [&](const auto& e) {
        return e.second->with_body([&](ReplyState::Body& b) {
            return b.end_time && now - *b.end_time > timing().ended_kept;
        });
    });
    const Key key{device, chat};
    if (auto it = replies_.find(key); it != replies_.end()) {
        if (it->second->req() == req) return {Taken::same, it->second};
        if (!it->second->ended()) return {Taken::busy, nullptr};
    }
    auto state = ReplyState::create(req);
    replies_[key] = state;
    return {Taken::fresh, state};
}

std::shared_ptr<ReplyState> Host::find_reply(const std::string& device, const std::string& chat,
                                             const std::string& req) {
    std::lock_guard lock(replies_mutex_);
    auto it = replies_.find(Key{device, chat});
    if (it == replies_.end() || it->second->req() != req) return nullptr;
    return it->second;
}

void Host::drop_reply(const std::string& device, const std::string& chat, const ReplyState& state) {
    std::lock_guard lock(replies_mutex_);
    auto it = replies_.find(Key{device, chat});
    if (it != replies_.end() && it->second.get() == &state) replies_.erase(it);
}

void Host::watch_orphan(std::shared_ptr<ReplyState> state) {
    watchdogs_.spawn([state = std::move(state)](std::stop_token token) {
        if (!sleep_unless_stopped(token, timing().orphan_wait)) return;
        if (state->watchers.load() == 0 && !state->ended()) state->cancel();
    });
}

}  // namespace tolvar::link::host
