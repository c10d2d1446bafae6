// The joining device's half of a pairing, once it knows the computer and
// holds a stream to it: prove the code, check the computer's confirmation,
// and only then store the computer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "device_link/store.h"
#include "dialer.h"
#include "link_error.h"

namespace tolvar::link::peer {

struct JoinAs {
    std::string code;         // dashed
    std::string computer_id;  // from the QR text or the LAN answer
    std::string my_id;
    std::string my_name;
    std::optional<device_link::DeviceKind> my_kind;
    // The address hint stored with the computer, asked once the answer is in
    // (the connection's own address when it has one).
    std::function<std::optional<std::string>()> addr_hint;
};

// The limit a peer_limit_reached refusal names: its first word that reads
// as an unsigned decimal number ("+" allowed in front), else 5.
std::uint64_t limit_in(std::string_view message);

std::expected<device_link::PairedDevice, LinkError> pair_join(Dialer& dialer, const device_link::DeviceStore& store,
                                                              const JoinAs& as);

}  // namespace tolvar::link::peer
