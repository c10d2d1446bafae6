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
    // The process's one meter, as GIO's monitor is the process's one: the
    // first call starts it on a thread of its own, whose main context carries
    // the monitor's signals whatever runs on the app's, until the process
    // ends, and waits a moment for GIO's first answer. Until GIO has
    // answered it says online, not metered.
    static std::shared_ptr<GioNetworkMeter> shared();
    GioNetworkMeter(const GioNetworkMeter&) = delete;
    GioNetworkMeter& operator=(const GioNetworkMeter&) = delete;

    bool is_metered() override;
    bool is_online() override;

    struct Impl;

private:
    GioNetworkMeter();
    Impl* impl_;  // never freed: its thread may still be reading
};

}  // namespace tolvar::shell
