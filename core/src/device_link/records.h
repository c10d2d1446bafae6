// The records of paired devices that the front end and the link exchange:
// the device's role, one stored pairing, and the pairing offer a computer
// shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device_link/peer_kind.h"
#include "json.h"

namespace tolvar::device_link {

// client: a device that uses this one; server: a computer this one uses.
enum class DeviceRole : std::uint8_t { client = 0, server = 1 };

std::string_view name_of(DeviceRole role);
// Texts from the database or a link message: "phone" and "tablet" are those
// kinds, everything else a computer.
DeviceKind kind_from_text(std::optional<std::string_view> text);

struct PairedDevice {
    std::string key;
    std::string name;
    std::int64_t paired_at = 0;
    std::optional<std::string> addr;
    DeviceRole role = DeviceRole::client;
    DeviceKind kind = DeviceKind::computer;
    friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

// Members in the order "role", "key", "name", "pairedAt", "addr", "kind".
json::Value to_json(const PairedDevice& device);

struct PairingCode {
    std::string payload;
    std::string code;
    std::int64_t expires_at = 0;
};

json::Value to_json(const PairingCode& code);

}  // namespace tolvar::device_link
