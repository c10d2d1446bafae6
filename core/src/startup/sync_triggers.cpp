#include "startup/sync_triggers.h"

#include <cstdio>

#include "sync/triggers.h"

namespace tolvar::startup {

bool install_sync_triggers(db::ChatDb& db) {
    auto replaced = db.with_conn_mut([](db::Connection& conn) { return sync::triggers::install_triggers(conn); });
    if (replaced) return *replaced;
    std::fprintf(stderr, "tolvar start: the sync triggers were not checked: %s\n", replaced.error().message().c_str());
    return false;
}

}  // namespace tolvar::startup
