// Automatic model loading: warms the default model after each start-up and
// after its download finishes, sends the waiting messages once a model is
// ready, relays warm events and the events of replies nobody watches to
// the pages that asked, and keeps downloads moving when the network allows.
// Linux offers no built-in system model, so there is no system watch.
//
// One rule: nothing here reports to its caller; warm-ups and flushes end
// silently (the warmer posts its own failed event), and a thread that
// cannot start is logged and the app goes on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat/service/scaffold.h"
#include "chat/service/service.h"
#include "db/chat_db.h"
#include "engine/host.h"
#include "engine/warm.h"
#include "ipc/channel.h"
#include "models/downloads_hub.h"
#include "providers/types.h"

namespace tolvar::chat_app {

// Whether a chat on this model reference can be answered now: another
// route at once, a local model (or none) when the host accepts it.
bool choose_engine_model(engine::EngineHost& host, const std::optional<std::string>& model_ref);
// True while any reply of any chat is being written.
bool reply_running(chat::service::ChatService& chat);

// The events of background replies, to every page that listens.
class BackgroundSink final : public chat::service::ChatEventSink {
public:
    void add(ipc::Channel channel);
    void send(chat::service::ChatEvent event) override;

private:
    std::mutex mutex_;
    std::vector<ipc::Channel> channels_;
};

class AutoLoad : public std::enable_shared_from_this<AutoLoad> {
public:
    static std::shared_ptr<AutoLoad> create(
        std::shared_ptr<engine::EngineHost> host, std::shared_ptr<providers::ChatProvider> local,
        db::SharedChatDb db, std::shared_ptr<chat::service::ChatService> chat,
        std::shared_ptr<chat::service::ThreadStarter> threads = chat::service::system_threads());

    // Warms again when a download of the default model finishes; starts the network watch.
    void attach_downloads(const std::shared_ptr<models::DownloadsHub>& hub);
    // After each start-up job: warm the model chosen as the job ends (none
    // installed: none), then flush.
    void start_up();

    void listen_warm(const ipc::Channel& channel);
    void listen_background(ipc::Channel channel);

    // Sends the waiting messages whose model can answer now; the count or the error is dropped.
    void flush();
    Result<engine::WarmOutcome> warm(const std::string& model);
    // The same on a thread of its own, the outcome dropped.
    void warm_later(std::string model);
    // The model whose download just ended, when it is the one to warm.
    std::optional<std::string> model_to_warm_after(const models::DownloadView& row);

    const std::shared_ptr<engine::Warmer>& warmer() const { return warmer_; }
    const std::shared_ptr<engine::EngineHost>& host() const { return host_; }

private:
    AutoLoad() = default;
    void relay(const engine::WarmEvent& event);
    // Detached; a start that fails is logged.
    void spawn(std::string name, std::function<void()> body);

    std::shared_ptr<engine::Warmer> warmer_;
    std::shared_ptr<BackgroundSink> background_ = std::make_shared<BackgroundSink>();
    std::shared_ptr<chat::service::ChatService> chat_;
    std::shared_ptr<engine::EngineHost> host_;
    db::SharedChatDb db_;
    std::shared_ptr<chat::service::ThreadStarter> threads_;
    std::mutex warm_listeners_mutex_;
    std::vector<ipc::Channel> warm_listeners_;
};

}  // namespace tolvar::chat_app
