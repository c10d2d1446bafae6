// The fixed labels that open each pairing digest. They are part of the
// protocol: every build that pairs with another must use these exact bytes,
// so changing one breaks pairing with every device already in use.
#pragma once

#include <string_view>

namespace tolvar::link::pairing {

inline constexpr std::string_view tag_label = "tolvar-lan-tag1";
inline constexpr std::string_view client_label = "tolvar-cpf1";
inline constexpr std::string_view server_label = "tolvar-scf1";

static_assert(tag_label.size() == 15);
static_assert(client_label.size() == 11);
static_assert(server_label.size() == 11);

}  // namespace tolvar::link::pairing
