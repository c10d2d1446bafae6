#include "device_link/peer_kind.h"

#include <optional>
#include <string>

namespace tolvar::device_link {

std::string_view name_of(DeviceKind kind) {
    switch (kind) {
    case DeviceKind::phone: return "phone";
    case DeviceKind::tablet: return "tablet";
    case DeviceKind::computer: break;
    }
    return "computer";
}

DeviceKind peer_kind(db::Connection& conn, std::string_view key, bool server_role) {
    auto kind = conn.query_value<std::optional<std::string>>(
        "SELECT kind FROM device_link_peer WHERE key = ?1 AND role = ?2", key,
        std::string_view(server_role ? "server" : "client"));
    if (!kind || !*kind || !**kind) return DeviceKind::computer;
    if (***kind == "phone") return DeviceKind::phone;
    if (***kind == "tablet") return DeviceKind::tablet;
    return DeviceKind::computer;
}

}  // namespace tolvar::device_link
