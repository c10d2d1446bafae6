// Model fitting: how much memory a model needs with given settings, and which
// settings to recommend for this machine.
//
// Least form: no recommendation; the estimate is the model file, the
// projector, the key/value cache and the compute reserve. The full estimator
// (graphics chip, batch buffers, streaming) replaces this.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "models/hardware.h"

namespace tolvar::models::fit {

enum class CacheKind { f16, q8_0, q4_0 };

struct Dense {};
struct MixtureOfExperts {
    std::uint64_t experts = 0;
    std::uint64_t used = 0;
};
struct UnknownExperts {};
using ExpertLayout = std::variant<Dense, MixtureOfExperts, UnknownExperts>;

struct ModelShape {
    std::uint64_t file_bytes = 0;
    std::uint64_t vocab_size = 0;
    std::optional<std::uint64_t> sliding_window;
    std::uint64_t context_length = 0;
    std::uint64_t block_count = 0;
    std::uint64_t head_count = 0;
    std::uint64_t head_count_kv = 0;
    std::uint64_t key_length = 0;
    std::uint64_t value_length = 0;
    ExpertLayout experts = Dense{};
};

struct Recommended {
    std::optional<std::uint64_t> ctx_size;
    std::int32_t gpu_layers = -1;  // negative: no recommendation
};

struct Inputs {
    std::uint64_t projector_bytes = 0;
    std::uint64_t ctx_size = 0;
    std::uint64_t batch = 512;
    std::uint64_t compute_reserve = 67'108'864;
    CacheKind cache_k = CacheKind::f16;
    CacheKind cache_v = CacheKind::f16;
};

struct Assessment {
    std::uint64_t needed_bytes = 0;
};

class FitEstimator {
public:
    static Recommended recommend(const std::optional<hardware::HardwareInfo>& hardware, const ModelShape& shape);
    static Assessment assess(const std::optional<hardware::HardwareInfo>& hardware, const ModelShape& shape,
                             const Inputs& inputs);
};

// The key/value cache of `ctx` tokens.
std::uint64_t kv_cache_bytes(const ModelShape& shape, std::uint64_t ctx, CacheKind k, CacheKind v);
// Weights streamed from storage: everything but the weights stays in memory.
std::uint64_t streaming_working_set_bytes(const ModelShape& shape, const Inputs& inputs);

}  // namespace tolvar::models::fit
