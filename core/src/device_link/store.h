// The paired-device store over `device_link_peer`, and the link's
// preferences in `device_link_pref`.
//
// One rule: every operation is one closure on the shared connection; the
// store holds no state of its own beyond the handle and the clock, so copies
// see the same rows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/chat_db.h"
#include "device_link/records.h"

namespace tolvar::device_link {

// Milliseconds since the Unix epoch.
using WallClock = std::function<std::int64_t()>;
std::int64_t wall_ms();

class DeviceStore {
public:
    explicit DeviceStore(db::SharedChatDb db, WallClock clock = wall_ms);

    Result<std::optional<PairedDevice>> get(std::string_view key, DeviceRole role) const;
    // No role lists both, ordered by paired_at, key, role.
    Result<std::vector<PairedDevice>> list(std::optional<DeviceRole> role) const;
    // Pairing again keeps the first paired_at and a stored address or kind
    // the new pairing does not name.
    Result<PairedDevice> add_kind(std::string_view key, DeviceRole role, std::string_view name,
                                  std::optional<std::string_view> addr, std::optional<DeviceKind> kind) const;
    Result<> set_addr(std::string_view key, DeviceRole role, std::string_view addr) const;
    Result<bool> is_paired(std::string_view key, DeviceRole role) const;
    Result<bool> remove(std::string_view key, DeviceRole role) const;

    const db::SharedChatDb& db() const { return db_; }

private:
    db::SharedChatDb db_;
    WallClock clock_;
};

Result<std::optional<std::string>> read_pref(db::ChatDb& db, std::string_view key);
Result<> write_pref(db::ChatDb& db, std::string_view key, std::string_view value);
// The same on a connection already held.
Result<std::optional<std::string>> read_pref(db::Connection& conn, std::string_view key);
Result<> write_pref(db::Connection& conn, std::string_view key, std::string_view value);
// Only the exact value "1" is on; anything else, or a failed read, is off.
bool switch_on(db::ChatDb& db);

// Clients the person paused: paired still, but not served until resumed.
// Kept as one JSON list of distinct keys; an empty list removes it.
Result<std::vector<std::string>> paused_clients(db::ChatDb& db);
Result<> set_client_paused(db::ChatDb& db, std::string_view key, bool paused);
// A failed read counts as paused: a pause the person asked for is never
// lost to a store that cannot answer.
bool client_paused(db::ChatDb& db, std::string_view key);

}  // namespace tolvar::device_link
