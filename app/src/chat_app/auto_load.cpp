#include "chat_app/auto_load.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include "app_log.h"
#include "engine/system_model.h"
#include "settings/store.h"

namespace tolvar::chat_app {

namespace cs = chat::service;

bool choose_engine_model(engine::EngineHost& host, const std::optional<std::string>& model_ref) {
    if (!model_ref) return host.choose_model(std::nullopt).has_value();
    const std::string& ref = *model_ref;
    const auto slash = ref.find('/');
    if (slash != std::string::npos && slash > 0 && slash + 1 < ref.size()) {
        if (std::string_view(ref).substr(0, slash) != "local") return true;
        return host.choose_model(ref.substr(slash + 1)).has_value();
    }
    return host.choose_model(ref).has_value();
}

bool reply_running(cs::ChatService& chat) { return chat.any_reply_running(); }

void BackgroundSink::add(ipc::Channel channel) {
    std::lock_guard lock(mutex_);
    channels_.push_back(std::move(channel));
}

void BackgroundSink::send(cs::ChatEvent event) {
    const json::Value frame = cs::to_json(event);
    std::lock_guard lock(mutex_);
    std::erase_if(channels_, [&](const ipc::Channel& channel) { return !channel.send(frame); });
}

namespace {

constexpr auto network_tick = std::chrono::seconds(10);
constexpr unsigned resume_every_ticks = 6;

class WarmOnDone final : public models::DownloadSink {
public:
    explicit WarmOnDone(std::shared_ptr<AutoLoad> auto_load) : auto_load_(std::move(auto_load)) {}
    bool send(const models::DownloadView& row) override {
        if (auto model = auto_load_->model_to_warm_after(row)) auto_load_->warm_later(std::move(*model));
        return true;
    }

private:
    std::shared_ptr<AutoLoad> auto_load_;
};

// Holds the hub only for one tick at a time, so dropping it at quit still
// pauses its download.
void network_watch(std::weak_ptr<models::DownloadsHub> weak) {
    if (auto hub = weak.lock()) hub->restore_wifi_waiting();
    bool previously_online = true;
    unsigned ticks = 0;
    while (true) {
        std::this_thread::sleep_for(network_tick);
        auto hub = weak.lock();
        if (!hub) return;
        const bool online = hub->is_online();
        if (ticks < std::numeric_limits<unsigned>::max()) ++ticks;
        if (online && (!previously_online || ticks >= resume_every_ticks)) {
            if (!hub->is_metered() && hub->is_online()) (void)hub->resume_after_network_loss();
            ticks = 0;
        }
        if (!hub->wifi_waiting().empty()) (void)hub->release_wifi_waiters();
        previously_online = online;
    }
}

}  // namespace

std::shared_ptr<AutoLoad> AutoLoad::create(std::shared_ptr<engine::EngineHost> host,
                                           std::shared_ptr<providers::ChatProvider> local, db::SharedChatDb db,
                                           std::shared_ptr<cs::ChatService> chat,
                                           std::shared_ptr<cs::ThreadStarter> threads) {
    std::shared_ptr<AutoLoad> self(new AutoLoad());
    engine::Warmer::LoadProbe load;
#ifdef TOLVAR_TEST_HOOKS
    // Test builds: the walks run beside every other test, whose load would
    // decide whether the warm-up measures, and so how many of a scripted
    // engine's replies it takes. Idle unless TOLVAR_TEST_MACHINE_LOAD=busy.
    {
        const char* given = std::getenv("TOLVAR_TEST_MACHINE_LOAD");
        load = [busy = given && std::string_view(given) == "busy"] { return std::optional<bool>(busy); };
    }
#endif
    self->warmer_ = std::make_shared<engine::Warmer>(host, std::move(local), db, std::move(load));
    self->chat_ = std::move(chat);
    self->host_ = std::move(host);
    self->db_ = std::move(db);
    self->threads_ = std::move(threads);
    // The board outlives no AutoLoad of ours: the warmer is ours alone.
    self->warmer_->board()->add_listener([weak = std::weak_ptr<AutoLoad>(self)](const engine::WarmEvent& event) {
        if (auto me = weak.lock()) me->relay(event);
    });
    self->chat_->set_background_sink(self->background_);
    return self;
}

void AutoLoad::relay(const engine::WarmEvent& event) {
    {
        const json::Value frame = event.to_json();
        std::lock_guard lock(warm_listeners_mutex_);
        std::erase_if(warm_listeners_, [&](const ipc::Channel& channel) { return !channel.send(frame); });
    }
    if (event.phase == engine::WarmPhase::ready) flush();
}

void AutoLoad::flush() {
    auto host = host_;
    (void)chat_->flush_waiting([host](const std::optional<std::string>& ref) { return choose_engine_model(*host, ref); });
}

Result<engine::WarmOutcome> AutoLoad::warm(const std::string& model) {
    auto chat = chat_;
    return warmer_->warm(model, [chat] { return reply_running(*chat); });
}

void AutoLoad::spawn(std::string name, std::function<void()> body) {
    auto started = threads_->start(name, std::move(body));
    if (started) {
        started->detach();
        return;
    }
    app_log::write(app_log::Category::Engine, "auto-load: the thread " + name + " could not start: " + started.error());
}

void AutoLoad::warm_later(std::string model) {
    spawn("tolvar-warm-download", [self = shared_from_this(), model = std::move(model)] { (void)self->warm(model); });
}

void AutoLoad::start_up() {
    // Chosen here, in the start-up job: a thread that started late would
    // otherwise warm a model installed since, taking the engine from
    // whatever asked for it first.
    auto chosen = host_->choose_model(std::nullopt);
    std::optional<std::string> model;
    if (chosen && !engine::system_model::is_system_model_id(*chosen)) model = std::move(*chosen);
    spawn("tolvar-warm-start", [self = shared_from_this(), model = std::move(model)] {
        if (model) (void)self->warm(*model);
        self->flush();
    });
}

std::optional<std::string> AutoLoad::model_to_warm_after(const models::DownloadView& row) {
    if (row.state != "done") return std::nullopt;
    auto setting = db_->with_conn([](db::Connection& conn) { return settings::SettingsStore(conn).default_model(); });
    if (setting && *setting) {
        std::string_view id = **setting;
        if (id.size() >= 6 && id.starts_with("local/")) id.remove_prefix(6);
        if (id == row.model_id) return row.model_id;
        return std::nullopt;
    }
    auto chosen = host_->choose_model(std::nullopt);
    if (chosen && *chosen == row.model_id) return row.model_id;
    return std::nullopt;
}

void AutoLoad::attach_downloads(const std::shared_ptr<models::DownloadsHub>& hub) {
    hub->subscribe(std::make_shared<WarmOnDone>(shared_from_this()));
    spawn("tolvar-download-network", [weak = std::weak_ptr<models::DownloadsHub>(hub)] { network_watch(weak); });
}

// The last event is read and sent under the lock each later one is relayed
// under, so none falls between it and the page's place in the list.
void AutoLoad::listen_warm(const ipc::Channel& channel) {
    std::lock_guard lock(warm_listeners_mutex_);
    if (auto last = warmer_->board()->last()) {
        if (!channel.send(last->to_json())) return;
    }
    warm_listeners_.push_back(channel);
}

void AutoLoad::listen_background(ipc::Channel channel) { background_->add(std::move(channel)); }

}  // namespace tolvar::chat_app
