// The built-in "fast" knowledge model: a static embedding table shipped
// inside the program, so knowledge search has meaning vectors on a machine
// with no embedding model downloaded.
//
// The model is built from its resources once per process, on first use, and
// is then either present (256 components) or absent for the rest of the run.
// This build carries no model yet: it is always absent, so every caller takes
// its words-only path.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tolvar::knowledge {

inline constexpr std::size_t kFastDimensions = 256;
inline constexpr std::string_view kFastModelId = "fast";

// Whether the built-in model is present (building it on the first call).
bool fast_ready();

// The text's vector in the memory vectors' encoding (1024 bytes), or nothing
// when the model is absent. The text is used as given: no trimming, no prefix.
std::optional<std::vector<std::uint8_t>> fast_embed(std::string_view text);

}  // namespace tolvar::knowledge
