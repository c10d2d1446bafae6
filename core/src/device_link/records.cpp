#include "device_link/records.h"

namespace tolvar::device_link {

std::string_view name_of(DeviceRole role) { return role == DeviceRole::server ? "server" : "client"; }

DeviceKind kind_from_text(std::optional<std::string_view> text) {
    if (text == "phone") return DeviceKind::phone;
    if (text == "tablet") return DeviceKind::tablet;
    return DeviceKind::computer;
}

json::Value to_json(const PairedDevice& device) {
    json::Value out = json::Value::object();
    out["role"] = name_of(device.role);
    out["key"] = device.key;
    out["name"] = device.name;
    out["pairedAt"] = device.paired_at;
    out["addr"] = device.addr ? json::Value(*device.addr) : json::Value(nullptr);
    out["kind"] = name_of(device.kind);
    return out;
}

json::Value to_json(const PairingCode& code) {
    json::Value out = json::Value::object();
    out["payload"] = code.payload;
    out["code"] = code.code;
    out["expiresAt"] = code.expires_at;
    return out;
}

}  // namespace tolvar::device_link
