/*
 * Estimates the memory a model needs, weighs it against the limits of the probed hardware, and
 * derives a verdict, a GPU layer count and a starting context. A GGUF header, a catalogue row or
 * bare file sizes are first reduced to one FitModel, and the estimates then branch on whether it
 * carries a shape. assess() prices the whole model, sets the budget, and may price it again with
 * only the active experts; recommend() runs assess() down a ladder of contexts. Nothing is stored
 * between calls, so their order is free. The rest turns enumerations into words and builds the
 * download space record.
 */
#include "models/fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvar::models::fit {
namespace {

using std::uint64_t;

// The largest u64 has no exact double and rounds up to this value, so range checks before a cast
// must use >= rather than >.
constexpr double two_to_64 = 18446744073709551616.0;

// Stops at 0, so a reserve larger than the memory leaves an empty budget instead of wrapping to a
// huge one.
uint64_t sub_floor(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Null unless some experts stay idle: 2 of 8 qualifies, 8 of 8 is handled like a dense model. The
// pointer refers into `shape` and lives no longer than it.
const Moe* active_moe(const FitShape& shape) {
    const auto* moe = std::get_if<Moe>(&shape.experts);
    if (!moe || moe->count < 2 || moe->used < 1 || moe->used >= moe->count) return nullptr;
    return moe;
}

double allowance_of(const FitShape& shape, const FitRequest& request) {
    return shape.window.value_or(0) != 0 ? static_cast<double>(request.window_allowance) : 0.0;
}

// 4 × batch × (vocab + embd): the compute buffers.
double compute_term(const FitShape& shape, const FitRequest& request) {
    // With batch 512, vocab 32000 and embd 4096 this is 4 × 512 × 36096 = 73,924,608 bytes, about
    // 70.5 MiB.
    return 4.0 * static_cast<double>(request.batch) * static_cast<double>(saturating_add(shape.vocab, shape.embd));
}

// need(W) with a shape.
uint64_t need_with_shape(const FitShape& shape, const FitRequest& request, double kv, uint64_t weights,
                         uint64_t projector) {
    // Cache, weights, compute buffers and projector get a ten percent margin; the window allowance
    // is added without one. Keep the grouping, because regrouping doubles can change the rounded
    // result.
    const double sum = ((kv + static_cast<double>(weights)) + compute_term(shape, request)) * 1.1 +
                       1.1 * static_cast<double>(projector) + allowance_of(shape, request);
    return rounded(sum);
}

// Without a shape neither cache nor compute buffers can be derived, so a flat 20 percent on the
// files covers them and the context size has no effect.
uint64_t need_without_shape(uint64_t weights, uint64_t projector) {
    return rounded(1.2 * static_cast<double>(saturating_add(weights, projector)));
}

// E / A of the expert weights among all weights; none when A ≤ 0 or the
// shape has no width or depth.
std::optional<double> expert_fraction(const FitShape& shape, const Moe& moe) {
    if (shape.embd == 0 || shape.layers == 0) return std::nullopt;
    const double embd = static_cast<double>(shape.embd);
    const double layers = static_cast<double>(shape.layers);
    // Only the ratio of the two sums matters, so both count elements, not bytes. Eight experts, 32
    // layers, embd 4096, vocab 32000, key and value dims 128 and 8 KV heads give about 51.5e9 /
    // 53.1e9 = 0.97.
    const double e = static_cast<double>(moe.count) * layers * 12.0 * embd * embd;
    const double a = e + 2.0 * static_cast<double>(shape.vocab) * embd +
                     embd * layers *
                         (2.0 * embd + (static_cast<double>(shape.key_dim) + static_cast<double>(shape.value_dim)) *
                                           static_cast<double>(shape.kv_heads));
    if (!(a > 0)) return std::nullopt;
    return e / a;
}

// Cross-multiplying avoids dividing by a zero budget, where any need above 0 counts as over.
// Exactly 90 of 100 is not over.
bool over_ninety_percent(uint64_t need, uint64_t budget) {
    return saturating_mul(need, 100) > saturating_mul(budget, 90);
}

}  // namespace

uint64_t rounded(double value) {
    // NaN fails every ordered comparison, so it needs its own test or it would slip through to the
    // cast.
    if (std::isnan(value) || value <= 0) return 0;
    const double r = std::round(value);
    // Must come before the cast: converting a double outside the u64 range is undefined behaviour.
    if (r >= two_to_64) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(r);
}

// The quantized kinds store blocks of 32 elements with their scale data, hence the fractions: q8_0
// takes 34 bytes per block, 34 / 32 = 1.0625, and q4_0 takes 18, or 0.5625.
double bytes_per_element(CacheKind kind) {
    switch (kind) {
        case CacheKind::f32: return 4.0;
        case CacheKind::f16: return 2.0;
        case CacheKind::bf16: return 2.0;
        case CacheKind::q8_0: return 1.0625;
        case CacheKind::q4_0: return 0.5625;
        case CacheKind::q4_1: return 0.625;
        case CacheKind::q5_0: return 0.6875;
        case CacheKind::q5_1: return 0.75;
    }
    return 2.0;
}

// --- FitModel --------------------------------------------------------------------------

FitModel FitModel::from_gguf(const GgufInfo& info, uint64_t weight_bytes) {
    FitShape shape;
    shape.window = info.sliding_window;
    shape.layers = info.block_count;
    shape.embd = info.embedding_length;
    shape.kv_heads = info.head_count_kv;
    shape.key_dim = info.key_length;
    shape.value_dim = info.value_length;
    shape.vocab = info.vocab_size.value_or(0);
    shape.ctx_train = info.context_length;
    // Counts are kept only when they describe idle experts. Expert keys with other counts, such as
    // 8 of 8, become MoeUnknown, and assess() then answers `unknown` instead of guessing.
    if (info.expert_count && *info.expert_count >= 2 && info.expert_used_count && *info.expert_used_count >= 1 &&
        *info.expert_used_count < *info.expert_count) {
        shape.experts = Moe{*info.expert_count, *info.expert_used_count};
    } else if (info.expert_keys_present) {
        shape.experts = MoeUnknown{};
    }
    return FitModel{shape, weight_bytes, 0};
}

FitModel FitModel::from_row(const ModelRow& row) {
    FitShape shape;
    if (row.shape.sliding_window) shape.window = *row.shape.sliding_window;
    shape.layers = row.shape.layers;
    shape.embd = row.shape.embd;
    shape.kv_heads = row.shape.kv_heads;
    shape.key_dim = row.shape.key_dim;
    shape.value_dim = row.shape.value_dim;
    shape.vocab = row.shape.vocab;
    shape.ctx_train = row.ctx_train;
    // A projector size of 0 stands for no projector; assess() relies on this when it matches rows
    // against a model.
    return FitModel{shape, row.size_bytes, row.projector ? row.projector->size_bytes : 0};
}

FitModel FitModel::from_sizes(uint64_t weight_bytes, uint64_t projector_bytes) {
    return FitModel{std::nullopt, weight_bytes, projector_bytes};
}

// --- Estimates ---------------------------------------------------------------------------

double kv_cache_bytes(const FitShape& shape, const FitRequest& request) {
    const uint64_t window = shape.window.value_or(0);
    // A sliding window caps the cached tokens: window 4096 at context 32768 is charged for 4096,
    // so a larger context costs no more cache.
    const uint64_t tokens = window != 0 ? std::min(window, request.ctx) : request.ctx;
    // Bytes per token and layer. With f16 caches, dims of 128 and 8 KV heads this is (256 + 256) ×
    // 8 = 4096; 32 layers at 8192 tokens then make 1 GiB.
    const double per_token = (bytes_per_element(request.cache_type_k) * static_cast<double>(shape.key_dim) +
                              bytes_per_element(request.cache_type_v) * static_cast<double>(shape.value_dim)) *
                             static_cast<double>(shape.kv_heads);
    return (static_cast<double>(tokens) * static_cast<double>(shape.layers)) * per_token;
}

uint64_t streaming_working_set_bytes(const FitModel& model, const FitRequest& request) {
    const uint64_t w = model.weight_bytes;
    const uint64_t p = model.projector_bytes;
    if (w == 0 && p == 0) return 0;
    if (!model.shape) {
        return std::min(need_without_shape(w, p),
                        rounded(1.2 * (0.25 * static_cast<double>(w) + static_cast<double>(p))));
    }
    const auto& shape = *model.shape;
    const double kv = kv_cache_bytes(shape, request);
    const uint64_t full = need_with_shape(shape, request, kv, w, p);
    double share = 0;
    if (const auto* moe = active_moe(shape)) {
        if (auto f = expert_fraction(shape, *moe)) {
            // The non-expert part stays whole and the expert part shrinks to the used share: f =
            // 0.97 with 2 of 8 experts gives 0.03 + 0.25 × 0.97 ≈ 0.27.
            share = (1.0 - *f) + (static_cast<double>(moe->used) / static_cast<double>(moe->count)) * *f;
            share = std::clamp(share, 0.1, 1.0);
        } else {
            share = 0.25;
        }
    } else {
        // About four layers' worth of a dense model: 16 layers give 0.25, 32 give 0.125 and are
        // raised to 0.15, four or fewer give 1. The max() keeps a zero layer count from dividing
        // by zero.
        share = std::clamp(4.0 / static_cast<double>(std::max<uint64_t>(shape.layers, 1)), 0.15, 1.0);
    }
    const double streamed =
        allowance_of(shape, request) +
        (1.1 * static_cast<double>(p) +
         1.15 * ((kv + share * static_cast<double>(w)) + compute_term(shape, request)));
    // The 1.15 margin can push the streamed sum above the full need when the share is near 1, so
    // the full need is the ceiling.
    return std::min(full, rounded(streamed));
}

uint64_t active_weight_bytes(const FitModel& model) {
    const Moe* moe = model.shape ? active_moe(*model.shape) : nullptr;
    const auto f = moe ? expert_fraction(*model.shape, *moe) : std::nullopt;
    // Past this line `moe` is not null, since a fraction is computed only for an active mixture.
    if (!f) return model.weight_bytes;
    const double w = static_cast<double>(model.weight_bytes);
    const double idle = static_cast<double>(moe->count - moe->used);
    // A 40 GiB file with f = 0.97 and 2 of 8 experts in use keeps 40 − 0.97 × 40 × 6 / 8 = 10.9
    // GiB.
    return rounded(std::max(0.0, w - *f * w * idle / static_cast<double>(moe->count)));
}

// --- FitEstimator -------------------------------------------------------------------

FitEstimator::FitEstimator(HardwareInfo hardware, bool gpu_offload, const std::vector<ModelRow>* rows)
    : hardware_(std::move(hardware)), gpu_offload_(gpu_offload), rows_(rows) {}

// Callers read `hardware_.gpu` without a check once this is true, so it must not hold on a machine
// without a GPU entry.
bool FitEstimator::offloads() const { return gpu_offload_ && hardware::has_discrete_gpu(hardware_); }

FitAssessment FitEstimator::assess(const FitModel& model, const FitRequest& request) const {
    const auto& hw = hardware_;
    FitAssessment out;
    const FitShape* shape = model.shape ? &*model.shape : nullptr;
    const double kv = shape ? kv_cache_bytes(*shape, request) : 0.0;
    // The cache does not depend on the weights, so it is computed once and shared by the two
    // calls, first with the whole file and then with the effective weights.
    auto need = [&](uint64_t weights) {
        return shape ? need_with_shape(*shape, request, kv, weights, model.projector_bytes)
                     : need_without_shape(weights, model.projector_bytes);
    };
    out.needed_bytes = need(model.weight_bytes);

    // Usable memory and the budget the model must fit within at full speed.
    uint64_t m = hw.memory_budget ? std::min(hw.total_memory, *hw.memory_budget)
                                  : sub_floor(hw.total_memory, hardware::memory_reserve(hw.total_memory));
    const bool discrete = offloads();
    if (hw.unified_memory) {
        m = std::min(m, hardware::unified_cap(hw.total_memory));
        if (hardware::has_known_gpu(hw)) m = std::min(hw.gpu->total_bytes, m);
        out.usable_bytes = out.budget_bytes = m;
    } else if (discrete) {
        // Half a GiB of free GPU memory is left alone. With 8 GiB free the budget is 7.5 GiB, and
        // 24 GiB of usable RAM brings `usable_bytes` to 31.5 GiB.
        out.budget_bytes = sub_floor(hw.gpu->free_bytes, 512 * MiB);
        out.usable_bytes = saturating_add(m, out.budget_bytes);
    } else {
        out.usable_bytes = out.budget_bytes = m;
    }
    out.available_bytes = std::min(hw.memory_budget.value_or(hw.available_memory), hw.total_memory);

    // Only the active experts' share of the weights need the GPU's memory.
    uint64_t effective = model.weight_bytes;
    const Moe* moe = shape ? active_moe(*shape) : nullptr;
    // Experts are set aside only when the whole model would pass 90 percent of the GPU budget.
    // `needed_bytes` still reports the full need.
    if (moe && discrete && over_ninety_percent(out.needed_bytes, out.budget_bytes) && expert_fraction(*shape, *moe)) {
        effective = active_weight_bytes(model);
        out.experts_offloaded = true;
    }

    const uint64_t b = need(effective);
    // The order matters: unknown experts rule out a judgement, then the full need is held against
    // all usable memory, and only then the effective need against the budget. With a 7.5 GiB
    // budget and 31.5 GiB usable, a dense need of 40 GiB is too big and 10 GiB is tight.
    if (shape && std::holds_alternative<MoeUnknown>(shape->experts)) {
        out.verdict = FitVerdict::unknown;
    } else if (out.needed_bytes > out.usable_bytes) {
        out.verdict = FitVerdict::too_big;
    } else if (over_ninety_percent(b, out.budget_bytes)) {
        out.verdict = FitVerdict::tight;
    } else {
        out.verdict = FitVerdict::fits;
    }

    // Small machines want free memory beyond the model's own.
    if (!hw.memory_budget && !discrete && hw.total_memory >= 1 && hw.total_memory <= 8 * GiB) {
        // A 5 GiB need asks for 2 GiB on top, so less than 7 GiB available turns `fits` into
        // `tight`. `short_now` marks that this shortage alone caused it, which recommend() uses.
        out.headroom_bytes = std::min(out.needed_bytes / 2, 2 * GiB);
        if (out.verdict == FitVerdict::fits) {
            out.short_now = saturating_add(out.needed_bytes, out.headroom_bytes) > out.available_bytes;
            if (out.short_now) out.verdict = FitVerdict::tight;
        }
    }

    const auto& rows = rows_ ? *rows_ : catalogue::chat_rows();
    for (const auto& row : rows) {
        // Rows are compared only with models that agree on having a projector, and priced at the
        // same request, so one cheaper row settles the answer.
        if (row.projector.has_value() != (model.projector_bytes != 0)) continue;
        const auto candidate = FitModel::from_row(row);
        const auto& row_shape = *candidate.shape;
        if (need_with_shape(row_shape, request, kv_cache_bytes(row_shape, request), candidate.weight_bytes,
                            candidate.projector_bytes) < out.needed_bytes) {
            out.smaller_exists = true;
            break;
        }
    }

    if (shape && out.verdict != FitVerdict::too_big && out.verdict != FitVerdict::unknown) {
        // Capped before the narrowing casts below. Too big, unknown, shapeless and CPU-only cases
        // keep `gpu_layers` at 0.
        const uint64_t all = std::min<uint64_t>(shape->layers, UINT32_MAX);
        if (hw.unified_memory) {
            out.gpu_layers = static_cast<std::uint32_t>(all);
        } else if (discrete) {
            if (b <= out.budget_bytes) {
                out.gpu_layers = static_cast<std::uint32_t>(all);
            } else {
                // A partial offload: the costs that do not scale with layers come off the budget
                // first, and the remainder is divided by the price of a layer. A rest of 7.3 GiB
                // at 0.3 GiB per layer gives 24. A zero layer count makes the price infinite or
                // NaN, and the result stays 0.
                const double per_layer =
                    (kv + static_cast<double>(effective)) / static_cast<double>(shape->layers) * 1.1;
                const double rest = static_cast<double>(out.budget_bytes) -
                                    (allowance_of(*shape, request) + 1.1 * compute_term(*shape, request) +
                                     1.1 * static_cast<double>(model.projector_bytes));
                if (per_layer > 0 && rest > 0) {
                    const double layers = std::floor(rest / per_layer);
                    out.gpu_layers = static_cast<std::uint32_t>(std::min(static_cast<double>(all), layers));
                }
            }
        }
    }
    return out;
}

std::optional<Recommended> FitEstimator::recommend(const FitModel& model) const {
    if (!model.shape) return std::nullopt;
    const auto& shape = *model.shape;
    std::vector<uint64_t> ladder;
    for (uint64_t ctx : {2048, 4096, 8192, 16384, 32768})
        if (ctx <= shape.ctx_train) ladder.push_back(ctx);
    // A model trained for fewer than 2048 tokens is tried at its own limit, so the ladder is never
    // empty and front() below is valid.
    if (ladder.empty()) ladder.push_back(shape.ctx_train);

    // A GPU too small for the files: keep the KV cache to about half of it.
    std::optional<uint64_t> kv_budget;
    if (offloads()) {
        const uint64_t g = sub_floor(hardware_.gpu->free_bytes, 512 * MiB);
        // Applies when the files alone pass 90 percent of `g`. Times 50, over 4, over 25 is half
        // of `g`, capped at 1 GiB: 1.5 GiB gives 768 MiB, 7.5 GiB gives 1 GiB.
        if (over_ninety_percent(saturating_add(model.weight_bytes, model.projector_bytes), g))
            kv_budget = std::min(GiB, (saturating_mul(g, 50) / 4) / 25);
    }

    std::optional<Recommended> remembered;
    bool smallest_skipped = false;
    // Runs from the largest context down, so the first one that fits is the largest that does.
    for (auto it = ladder.rbegin(); it != ladder.rend(); ++it) {
        const auto request = FitRequest::at(*it);
        if (kv_budget) {
            const double kv = kv_cache_bytes(shape, request);
            const uint64_t kv_whole = kv >= two_to_64 ? UINT64_MAX : static_cast<uint64_t>(kv);
            if (kv_whole > *kv_budget) {
                if (it + 1 == ladder.rend()) smallest_skipped = true;
                continue;
            }
        }
        const auto a = assess(model, request);
        const Recommended answer{*it, a.needed_bytes, a.gpu_layers, a.verdict};
        if (a.verdict == FitVerdict::fits) return answer;
        // The first, largest tight context is kept, but one that is tight only for lack of free
        // memory replaces it, and smaller ones of that kind replace it in turn. Other verdicts are
        // not remembered.
        if (a.verdict == FitVerdict::tight && (!remembered || a.short_now)) remembered = answer;
    }
    // When the cache limit ruled out even the smallest context, that one is assessed anyway and
    // returned with whatever verdict it gets.
    if (!remembered && smallest_skipped) {
        const auto a = assess(model, FitRequest::at(ladder.front()));
        return Recommended{ladder.front(), a.needed_bytes, a.gpu_layers, a.verdict};
    }
    return remembered;
}

// --- Words ---------------------------------------------------------------------------

std::string_view word(FitVerdict value) {
    switch (value) {
        case FitVerdict::fits: return "fits";
        case FitVerdict::tight: return "tight";
        // Spelled unlike the "too_big" of SpeedVerdict; these words end up in JSON, so unifying
        // them would change what readers see.
        case FitVerdict::too_big: return "tooBig";
        case FitVerdict::unknown: return "unknown";
    }
    // Reached only by a value outside the enumerators; each overload ends with such a fallback, so
    // a string is returned in that case too.
    return "unknown";
}

std::string_view word(SpeedGuess value) {
    switch (value) {
        case SpeedGuess::quick: return "quick";
        case SpeedGuess::moderate: return "moderate";
        case SpeedGuess::slower: return "slower";
    }
    return "moderate";
}

std::string_view word(SetupPick value) {
    switch (value) {
        case SetupPick::lighter: return "lighter";
        case SetupPick::balanced: return "balanced";
        case SetupPick::more_capable: return "more_capable";
    }
    return "balanced";
}

std::string_view word(SpeedClass value) {
    switch (value) {
        case SpeedClass::fast: return "fast";
        case SpeedClass::usable: return "usable";
        case SpeedClass::slow: return "slow";
    }
    return "slow";
}

std::string_view word(SpeedVerdict value) {
    switch (value) {
        case SpeedVerdict::runs_well: return "runs_well";
        case SpeedVerdict::slow: return "slow";
        case SpeedVerdict::too_big: return "too_big";
    }
    return "slow";
}

// --- Space check ---------------------------------------------------------------------

SpaceCheckView SpaceCheckView::make(std::string model_id, uint64_t size_bytes, std::optional<uint64_t> free_bytes,
                                    uint64_t on_disk, std::vector<SpaceTier> tiers) {
    SpaceCheckView view;
    view.model_id = std::move(model_id);
    view.size_bytes = size_bytes;
    view.free_bytes = free_bytes;
    // The spare GiB is added before the partial files are credited: a 4 GiB model with 3 GiB on
    // disk still needs 2 GiB, and one with more than 5 GiB on disk needs 0.
    view.needed_bytes = sub_floor(saturating_add(size_bytes, GiB), on_disk);
    // Unreadable free space counts as enough, here and for the tiers, so a failed reading does not
    // report a shortage.
    view.fits = !free_bytes || *free_bytes >= view.needed_bytes;
    // Tiers get no credit for `on_disk`: a 4 GiB tier needs 5 GiB free. The flags are set before
    // the list is moved into the view.
    for (auto& tier : tiers) tier.fits = !free_bytes || *free_bytes >= saturating_add(tier.size_bytes, GiB);
    view.tiers = std::move(tiers);
    return view;
}

json::Value to_json(const SpaceCheckView& view) {
    json::Value tiers = json::Value::array();
    for (const auto& tier : view.tiers) {
        json::Value t = json::Value::object();
        t["modelId"] = tier.model_id;
        t["tier"] = std::string(word(tier.tier));
        t["sizeBytes"] = tier.size_bytes;
        t["fits"] = tier.fits;
        tiers.push_back(std::move(t));
    }
    json::Value out = json::Value::object();
    out["modelId"] = view.model_id;
    out["sizeBytes"] = view.size_bytes;
    // Null tells a reader that free space could not be read, which differs from a full disk at 0.
    out["freeBytes"] = view.free_bytes ? json::Value(*view.free_bytes) : json::Value(nullptr);
    out["neededBytes"] = view.needed_bytes;
    out["fits"] = view.fits;
    out["tiers"] = std::move(tiers);
    return out;
}

}  // namespace tolvar::models::fit
