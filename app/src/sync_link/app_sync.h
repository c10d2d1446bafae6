// The sync commands' way to the sync driver: built on first use over the
// open store, the consent gate and this device's link key, with the sync
// observer turned into "sync-status-changed" for every page that listens.
//
// One rule: until the device link service owns the endpoint, this dials
// from an endpoint of its own that accepts nothing, so sessions other
// devices dial are not served here.
#pragma once

#include <memory>

#include "commands/sync.h"
#include "ipc/host.h"

namespace tolvar::sync_link {

std::shared_ptr<commands::sync::SyncLink> make_sync_link(ipc::Host& host);

}  // namespace tolvar::sync_link
