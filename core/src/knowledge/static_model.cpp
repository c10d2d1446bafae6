#include "knowledge/static_model.h"

namespace tolvar::knowledge {

bool fast_ready() { return false; }

std::optional<std::vector<std::uint8_t>> fast_embed(std::string_view) { return std::nullopt; }

}  // namespace tolvar::knowledge
