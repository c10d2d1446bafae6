// The kind of a paired device (computer, phone or tablet), as the device
// link recorded it when pairing; used to name the device in messages.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/sqlite.h"

namespace tolvar::device_link {

enum class DeviceKind : std::uint8_t { computer = 0, phone = 1, tablet = 2 };

std::string_view name_of(DeviceKind kind);  // "computer", "phone", "tablet"

// Runs on a connection the caller already holds. No row, NULL, an unknown
// text or any SQLite error give computer; it never fails.
DeviceKind peer_kind(db::Connection& conn, std::string_view key, bool server_role);

}  // namespace tolvar::device_link
