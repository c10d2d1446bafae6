#include "models/fit.h"

#include <limits>

namespace tolvar::models::fit {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Bytes per 32 elements: f16 64, q8_0 34, q4_0 18.
std::uint64_t block_bytes(CacheKind kind) {
    switch (kind) {
        case CacheKind::f16: return 64;
        case CacheKind::q8_0: return 34;
        case CacheKind::q4_0: return 18;
    }
    return 64;
}

std::uint64_t cache_part(const ModelShape& s, std::uint64_t ctx, std::uint64_t length, CacheKind kind) {
    const long double elements = static_cast<long double>(s.block_count) * static_cast<long double>(ctx) *
                                 static_cast<long double>(s.head_count_kv) * static_cast<long double>(length);
    const long double bytes = elements * static_cast<long double>(block_bytes(kind)) / 32.0L;
    if (bytes >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(bytes);
}

}  // namespace

Recommended FitEstimator::recommend(const std::optional<hardware::HardwareInfo>&, const ModelShape&) { return {}; }

std::uint64_t kv_cache_bytes(const ModelShape& shape, std::uint64_t ctx, CacheKind k, CacheKind v) {
    return saturating_add(cache_part(shape, ctx, shape.key_length, k), cache_part(shape, ctx, shape.value_length, v));
}

Assessment FitEstimator::assess(const std::optional<hardware::HardwareInfo>&, const ModelShape& shape,
                                const Inputs& inputs) {
    std::uint64_t total = saturating_add(shape.file_bytes, inputs.projector_bytes);
    total = saturating_add(total, kv_cache_bytes(shape, inputs.ctx_size, inputs.cache_k, inputs.cache_v));
    return {saturating_add(total, inputs.compute_reserve)};
}

std::uint64_t streaming_working_set_bytes(const ModelShape& shape, const Inputs& inputs) {
    std::uint64_t total = kv_cache_bytes(shape, inputs.ctx_size, inputs.cache_k, inputs.cache_v);
    total = saturating_add(total, inputs.projector_bytes);
    return saturating_add(total, inputs.compute_reserve);
}

}  // namespace tolvar::models::fit
