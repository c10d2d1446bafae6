// The speed bench: one timed, greedy streamed answer to a fixed passage.
//
// Least form: a single run with no warm-up pass and no prompt-speed split
// beyond the first-token time. The full bench replaces this.
#pragma once

#include <cstdint>
#include <string_view>

#include "models/measurements.h"
#include "providers/types.h"

namespace tolvar::models::bench {

providers::ProviderResult<BenchResult> run_bench_with(providers::ChatProvider& provider, std::string_view model_id,
                                                      std::uint64_t measured_at, std::uint32_t max_tokens);

}  // namespace tolvar::models::bench
