// The app's one network meter, on GIO's network monitor: whether the
// network is metered and whether one is reachable, as NetworkManager (or,
// inside a sandbox, the desktop portal) tells GIO. The downloads hub holds
// it, and sync asks the hub.
//
// One rule: where neither tells (no NetworkManager on the system bus, so
// GIO watches only the kernel's routes), the meter answers online and not
// metered: the routes say nothing of a metered link, and a wrong "offline"
// would hold every download back while a wrong "online" costs one retry.
#pragma once

#include <memory>

#include "models/downloads_hub.h"

namespace tolvar::shell {

class GioNetworkMeter final : public models::NetworkMeter {
public:
    // Starts the monitor on a thread of its own, whose main context carries
    // its signals whatever runs on the app's, and waits a moment for the
    // first answer; until GIO has answered it says online, not metered.
    static std::shared_ptr<GioNetworkMeter> start();
    ~GioNetworkMeter() override;
    GioNetworkMeter(const GioNetworkMeter&) = delete;
    GioNetworkMeter& operator=(const GioNetworkMeter&) = delete;

    bool is_metered() override;
    bool is_online() override;

    struct Impl;

private:
    explicit GioNetworkMeter(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tolvar::shell
