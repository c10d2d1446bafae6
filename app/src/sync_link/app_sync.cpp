#include "sync_link/app_sync.h"

#include <glib.h>

#include <mutex>

#include "chat_app/chat_app.h"
#include "discovery.h"
#include "key_file.h"
#include "quic/endpoint.h"
#include "startup/state.h"
#include "sync_driver.h"

namespace tolvar::sync_link {

namespace {

namespace lk = tolvar::link;
namespace st = tolvar::link::sync_transport;

constexpr std::string_view no_link_text = "The device link could not start.";

class AppSync : public std::enable_shared_from_this<AppSync> {
public:
    AppSync(ipc::Host& host, std::shared_ptr<commands::sync::SyncListeners> listeners)
        : host_(host), listeners_(std::move(listeners)) {}

    std::expected<std::shared_ptr<st::SyncDriver>, CoreError> driver() {
        std::lock_guard lock(mutex_);
        if (driver_) return driver_;
        auto store = host_.states().get<startup::Store>();
        auto startup = host_.states().get<startup::Startup>();
        auto chat = host_.states().get<chat_app::ChatApp>();
        if (!store || !store->db || !store->db->available() || !startup)
            return std::unexpected(CoreError(errors::StoreUnavailable{}));
        if (!chat || !chat->network) return std::unexpected(CoreError(errors::DeviceLink{"failed", std::string(no_link_text)}));

        const char* host_name = g_get_host_name();
        auto ctx = st::SyncContext::over(store->db, host_name ? host_name : "Device", device_link::DeviceKind::computer);
        ctx.observer->set([listeners = listeners_] { listeners->status_changed(); });

        st::DriverSetup setup;
        setup.ctx = ctx;
        setup.gate = chat->network->gate();
        setup.allow_loopback = lk::discovery::settings().allow_loopback;
        // The endpoint is made at the first session and kept.
        setup.endpoint = [self = weak_from_this(), dir = startup->data_dir()]() -> std::expected<st::LocalEnd, lk::peer::LinkError> {
            auto me = self.lock();
            if (!me) return std::unexpected(lk::peer::LinkError::failed(std::string(no_link_text)));
            return me->endpoint(dir);
        };
        driver_ = std::make_shared<st::SyncDriver>(std::move(setup));
        return driver_;
    }

private:
    std::expected<st::LocalEnd, lk::peer::LinkError> endpoint(const std::filesystem::path& dir) {
        std::lock_guard lock(endpoint_mutex_);
        if (!local_) {
            auto seed = lk::load_or_create_key(dir / lk::key_file_name);
            if (!seed) return std::unexpected(lk::peer::LinkError::failed(std::string(no_link_text)));
            lk::quic::Options options;
            options.seed = *seed;
            options.accept = false;
            auto bound = lk::quic::Endpoint::bind(options);
            if (!bound) return std::unexpected(lk::peer::LinkError::failed(std::string(no_link_text)));
            local_ = st::LocalEnd{*bound, lk::endpoint_id(*seed), {}};
        }
        return *local_;
    }

    ipc::Host& host_;
    std::shared_ptr<commands::sync::SyncListeners> listeners_;
    std::mutex mutex_;
    std::shared_ptr<st::SyncDriver> driver_;
    std::mutex endpoint_mutex_;
    std::optional<st::LocalEnd> local_;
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
    return link;
}

}  // namespace tolvar::sync_link
