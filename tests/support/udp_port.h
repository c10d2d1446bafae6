// A UDP port on 127.0.0.1 that was free a moment ago, for a link test's
// endpoint, discovery responder or discovery target.
#pragma once

#include <cstdint>

namespace tolvar::testing {

std::uint16_t free_udp_port();

}  // namespace tolvar::testing
