#include "sync_link/app_sync.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "chat_app/chat_app.h"
#include "failure_injection.h"
#include "service.h"
#include "startup/state.h"
#include "settings/store.h"
#include "sync/schedule.h"
#include "sync/sqlite_store.h"
#include "sync_driver.h"
#include "thread_name.h"

namespace tolvar::sync_link {

namespace {

namespace lk = tolvar::link;
namespace st = tolvar::link::sync_transport;
namespace sch = tolvar::sync::schedule;

constexpr std::string_view no_link_text = "The device link could not start.";

#ifdef TOLVAR_TEST_HOOKS
// The signed millisecond shift a test's file holds, read at every clock
// reading so a running app can be set right again; a missing or unreadable
// file is no shift.
std::int64_t shift_in(const std::string& file) {
    std::int64_t shift = 0;
    std::string text;
    if (std::ifstream in(file); in) std::getline(in, text);
    if (std::from_chars(text.data(), text.data() + text.size(), shift).ec != std::errc()) shift = 0;
    return shift;
}

// A device whose clock is wrong, for the clock check's walk: the shift of
// the file named by TOLVAR_TEST_SYNC_CLOCK_SHIFT_FILE.
std::function<std::int64_t()> shifted_clock_from_env() {
    const char* path = std::getenv("TOLVAR_TEST_SYNC_CLOCK_SHIFT_FILE");
    if (!path || !*path) return {};
    return [file = std::string(path)] { return device_link::wall_ms() + shift_in(file); };
}
#endif

// How often the background looks whether a round is due; a test looks
// every TOLVAR_TEST_SYNC_TICK_MS.
std::chrono::milliseconds rounds_tick() {
#ifdef TOLVAR_TEST_HOOKS
    if (auto ms = failure_injection::millis_from_env("TOLVAR_TEST_SYNC_TICK_MS", 0); ms > 0)
        return std::chrono::milliseconds(ms);
#endif
    return sch::tick;
}

// The rounds' clock; a test moves it on by the shift of the file named by
// TOLVAR_TEST_SYNC_ROUNDS_SHIFT_FILE instead of waiting a quarter of an hour.
sch::Clock::time_point rounds_now() {
    auto now = sch::Clock::now();
#ifdef TOLVAR_TEST_HOOKS
    if (const char* path = std::getenv("TOLVAR_TEST_SYNC_ROUNDS_SHIFT_FILE"); path && *path)
        now += std::chrono::milliseconds(shift_in(path));
#endif
    return now;
}

class AppSync : public std::enable_shared_from_this<AppSync> {
public:
    AppSync(ipc::Host& host, std::shared_ptr<commands::sync::SyncListeners> listeners)
        : host_(host), listeners_(std::move(listeners)) {}
    ~AppSync() {
        {
            std::lock_guard lock(rounds_mutex_);
            stopping_ = true;
        }
        rounds_wake_.notify_all();
        if (rounds_.joinable()) rounds_.join();
    }

    // The start: a first round unless the person syncs by hand only, then
    // the rounds the sync frequency asks for, for as long as the app runs.
    void start_rounds() {
        round_if(sch::at_start(frequency()));
        std::lock_guard lock(rounds_mutex_);
        if (rounds_.joinable() || stopping_) return;
        try {
            rounds_ = std::thread([self = this] { self->run_rounds(); });
        } catch (const std::system_error&) {
            // No thread: Sync now and the next start still sync.
        }
    }

    std::expected<std::shared_ptr<st::SyncDriver>, CoreError> driver() {
        std::lock_guard lock(mutex_);
        auto parts = TRY(parts_locked());
        if (driver_) return driver_;
        auto link = parts.chat->link;
        st::DriverSetup setup;
        setup.ctx = parts.ctx;
        setup.gate = parts.chat->network->gate();
        setup.allow_loopback = link->allows_loopback();
        setup.endpoint = [weak = std::weak_ptr(link), ctx = parts.ctx]() -> std::expected<st::LocalEnd, lk::peer::LinkError> {
            auto link = weak.lock();
            if (!link) return std::unexpected(lk::peer::LinkError::failed(std::string(no_link_text)));
            ctx.name->set(link->my_name());
            return link->sync_endpoint();
        };
        setup.discover = [weak = std::weak_ptr(link)](const lk::quic::Key& key, std::chrono::milliseconds window)
            -> std::optional<lk::discovery::Reply> {
            auto link = weak.lock();
            if (!link) return std::nullopt;
            return link->find_device(key, window);
        };
        setup.erasing = [weak = std::weak_ptr(link)] {
            auto link = weak.lock();
            return !link || link->erasing();
        };
        driver_ = std::make_shared<st::SyncDriver>(std::move(setup));
        return driver_;
    }

    // One incoming sync session over the store as it is open now. A stream
    // arrives only on a bound endpoint, so this device's key text is read
    // then; the name as the link has it now goes into the session's Hello.
    bool serve(std::string remote_key, lk::Duplex stream) {
        std::shared_ptr<st::LinkSyncListener> inner;
        {
            std::lock_guard lock(mutex_);
            auto parts = parts_locked();
            if (!parts) return false;
            auto link = parts->chat->link;
            parts->ctx.name->set(link->my_name());
            if (!listener_) {
                auto own = link->endpoint_id();
                if (!own) return false;
                auto addrs = [weak = std::weak_ptr(link)]() -> std::vector<std::string> {
                    auto link = weak.lock();
                    if (!link) return {};
                    auto local = link->sync_endpoint();
                    return local ? local->addrs : std::vector<std::string>{};
                };
                listener_ = std::make_shared<st::LinkSyncListener>(
                    st::LinkSyncListener::Setup{parts->ctx, parts->chat->network->gate(), *own, addrs});
            }
            inner = listener_;
        }
        return inner->serve(std::move(remote_key), std::move(stream));
    }

    // The one network meter the app has is the downloads'.
    bool metered() {
        auto chat = host_.states().get<chat_app::ChatApp>();
        return chat && chat->downloads && chat->downloads->is_metered();
    }

private:
    settings::SyncFrequency frequency() {
        auto store = host_.states().get<startup::Store>();
        if (!store || !store->db || !store->db->available()) return settings::SyncFrequency::manual;
        auto read = store->db->with_conn(
            [](db::Connection& c) { return settings::SettingsStore(c).sync_frequency(); });
        return read ? *read : settings::SyncFrequency::automatic;
    }
    std::int64_t log_seq() {
        auto store = host_.states().get<startup::Store>();
        if (!store || !store->db || !store->db->available()) return 0;
        auto seq = store->db->with_conn([](db::Connection& c) { return tolvar::sync::sqlite_store::max_local_log_seq(c); });
        return seq ? *seq : 0;
    }
    // A round counts only when the driver took it; where this device's own
    // changes stood is read first, so one made while it runs is due next.
    // A round held for Wi-Fi is not taken either: it stays due, and runs at
    // the first look once the connection is not metered.
    void round_if(bool wanted) {
        if (!wanted) return;
        auto d = driver();
        if (!d || (*d)->context().held_for_wifi()) return;
        const auto seq = log_seq();
        if (!(*d)->sync_all_in_background()) return;
        std::lock_guard lock(rounds_mutex_);
        last_ = {rounds_now(), seq};
    }
    void run_rounds() {
        thread_name::set_current("tolvar-sync-rounds");
        const auto tick = rounds_tick();
        std::unique_lock lock(rounds_mutex_);
        while (!rounds_wake_.wait_for(lock, tick, [this] { return stopping_; })) {
            const auto last = last_;
            lock.unlock();
            const auto seq = log_seq();
            round_if(sch::due(frequency(), last, rounds_now(), seq));
            lock.lock();
        }
    }

    struct Parts {
        std::shared_ptr<chat_app::ChatApp> chat;
        st::SyncContext ctx;
    };

    // The sync context over the open store, made again when the store was
    // opened afresh (after an erase), with the driver that used the old one.
    std::expected<Parts, CoreError> parts_locked() {
        auto store = host_.states().get<startup::Store>();
        auto chat = host_.states().get<chat_app::ChatApp>();
        if (!store || !store->db || !store->db->available()) return std::unexpected(CoreError(errors::StoreUnavailable{}));
        if (!chat || !chat->network || !chat->link)
            return std::unexpected(CoreError(errors::DeviceLink{"failed", std::string(no_link_text)}));
        if (!ctx_ || ctx_->store != store->db) {
            auto ctx = st::SyncContext::over(store->db, chat->link->my_name(), chat->link->kind(), chat->secrets);
            ctx.metered = [weak = weak_from_this()] {
                auto self = weak.lock();
                return self && self->metered();
            };
            ctx.observer->set([listeners = listeners_] { listeners->status_changed(); });
#ifdef TOLVAR_TEST_HOOKS
            ctx.clock = shifted_clock_from_env();
#endif
            ctx_ = ctx;
            driver_.reset();
            listener_.reset();
        }
        return Parts{chat, *ctx_};
    }

    ipc::Host& host_;
    std::shared_ptr<commands::sync::SyncListeners> listeners_;
    std::mutex mutex_;
    std::optional<st::SyncContext> ctx_;
    std::shared_ptr<st::SyncDriver> driver_;
    std::shared_ptr<st::LinkSyncListener> listener_;
    std::mutex rounds_mutex_;
    std::condition_variable rounds_wake_;
    bool stopping_ = false;
    sch::LastRun last_;
    std::thread rounds_;
};

// What the link's accept loop hands sync streams to.
class Listener final : public lk::endpoint::SyncListener {
public:
    explicit Listener(std::weak_ptr<AppSync> app) : app_(std::move(app)) {}
    bool serve(std::string remote_key, lk::Duplex stream) override {
        auto app = app_.lock();
        return app && app->serve(std::move(remote_key), std::move(stream));
    }

private:
    std::weak_ptr<AppSync> app_;
};

}  // namespace

std::shared_ptr<commands::sync::SyncLink> make_sync_link(ipc::Host& host) {
    auto link = std::make_shared<commands::sync::SyncLink>();
    auto app = std::make_shared<AppSync>(host, link->listeners);
    link->sync_now = [app](const std::string& key) -> Result<> {
        auto driver = app->driver();
        if (!driver) return std::unexpected(std::move(driver).error());
        auto done = (*driver)->sync_now(key);
        if (!done) return std::unexpected(done.error().into_core());
        return {};
    };
    link->sync_in_background = [app](const std::string& key) {
        if (auto driver = app->driver()) (*driver)->sync_peer_in_background(key);
    };
    link->sync_all_in_background = [app] { app->start_rounds(); };
    link->metered = [app] { return app->metered(); };
    link->listener = std::make_shared<Listener>(app);
    return link;
}

}  // namespace tolvar::sync_link
