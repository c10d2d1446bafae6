// The memory-fit estimate: how many bytes a model needs at a context size,
// whether that fits this machine comfortably, tightly or not at all, how many
// layers a GPU should take, and which context size to start it with; plus the
// JSON words of the small verdict enumerations the model views carry and the
// download space check's record.
//
// Rule: pure arithmetic over the probed hardware and the model's description.
// Doubles are summed in the order written below, converted by rounding half
// away from zero (NaN and negatives give 0, too large gives the largest u64),
// and every integer sum or product saturates, so a huge file never looks as if
// it fits through wrap-around.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json.h"
#include "models/catalogue.h"
#include "models/gguf.h"
#include "models/hardware.h"

namespace tolvar::models::fit {

using hardware::GiB;
using hardware::HardwareInfo;
using hardware::MiB;
using hardware::saturating_add;
using hardware::saturating_mul;

// Element types of the key and value caches, by their codes 0 to 7.
enum class CacheKind : std::uint8_t { f32, f16, bf16, q8_0, q4_0, q4_1, q5_0, q5_1 };
double bytes_per_element(CacheKind kind);

struct Dense {
    friend bool operator==(Dense, Dense) = default;
};
struct Moe {
    std::uint64_t count = 0;  // experts per layer
    std::uint64_t used = 0;   // experts active per token
    friend bool operator==(Moe, Moe) = default;
};
// Expert tensors without usable counts.
struct MoeUnknown {
    friend bool operator==(MoeUnknown, MoeUnknown) = default;
};
using Experts = std::variant<Dense, Moe, MoeUnknown>;

struct FitShape {
    std::optional<std::uint64_t> window;  // sliding window; 0 counts as none
    Experts experts = Dense{};
    std::uint64_t layers = 0;
    std::uint64_t embd = 0;
    std::uint64_t kv_heads = 0;
    std::uint64_t key_dim = 0;
    std::uint64_t value_dim = 0;
    std::uint64_t vocab = 0;
    std::uint64_t ctx_train = 0;
    friend bool operator==(const FitShape&, const FitShape&) = default;
};

struct FitModel {
    std::optional<FitShape> shape;  // absent: only the file sizes are known
    std::uint64_t weight_bytes = 0;
    std::uint64_t projector_bytes = 0;

    // The engine host's form: the file's size, no projector.
    static FitModel from_gguf(const GgufInfo& info, std::uint64_t weight_bytes);
    // A catalogue row: its shape (dense), file and projector sizes.
    static FitModel from_row(const ModelRow& row);
    static FitModel from_sizes(std::uint64_t weight_bytes, std::uint64_t projector_bytes);
    friend bool operator==(const FitModel&, const FitModel&) = default;
};

struct FitRequest {
    std::uint64_t ctx = 0;
    std::uint64_t batch = 512;
    std::uint64_t window_allowance = 64 * MiB;
    CacheKind cache_type_k = CacheKind::f16;
    CacheKind cache_type_v = CacheKind::f16;
    // The request every estimate of this system builds: f16 caches whatever
    // the person chose for the engine.
    static FitRequest at(std::uint64_t ctx) { return FitRequest{ctx}; }
};

enum class FitVerdict : std::uint8_t { fits, tight, too_big, unknown };

struct FitAssessment {
    std::uint64_t needed_bytes = 0;
    std::uint64_t budget_bytes = 0;
    std::uint64_t usable_bytes = 0;
    std::uint64_t available_bytes = 0;
    std::uint64_t headroom_bytes = 0;
    std::uint32_t gpu_layers = 0;
    FitVerdict verdict = FitVerdict::unknown;
    bool short_now = false;
    bool smaller_exists = false;
    bool experts_offloaded = false;
    friend bool operator==(const FitAssessment&, const FitAssessment&) = default;
};

struct Recommended {
    std::uint64_t ctx = 0;
    std::uint64_t needed_bytes = 0;
    std::uint32_t gpu_layers = 0;
    FitVerdict verdict = FitVerdict::fits;
    friend bool operator==(const Recommended&, const Recommended&) = default;
};

// The KV cache in bytes. Needs a shape.
double kv_cache_bytes(const FitShape& shape, const FitRequest& request);
// Memory a model needs when its weights are read from storage as used; 0 when
// both file sizes are 0.
std::uint64_t streaming_working_set_bytes(const FitModel& model, const FitRequest& request);

// The weights of a mixture-of-experts model that one token uses: all but
// the idle experts' share; the whole file for every other model.
std::uint64_t active_weight_bytes(const FitModel& model);

class FitEstimator {
public:
    // `rows` is the catalogue scanned for a smaller model (the shipped chat
    // rows unless given); it must outlive the estimator.
    explicit FitEstimator(HardwareInfo hardware, bool gpu_offload = hardware::gpu_offload_available,
                          const std::vector<ModelRow>* rows = nullptr);

    FitAssessment assess(const FitModel& model, const FitRequest& request) const;
    // The largest context of 2048…32768 (within ctx_train) that fits, else
    // one that fits tightly; none without a shape or when nothing fits.
    std::optional<Recommended> recommend(const FitModel& model) const;

    const HardwareInfo& hardware() const { return hardware_; }
    // A discrete GPU that the engine can use.
    bool offloads() const;

private:
    HardwareInfo hardware_;
    bool gpu_offload_;
    const std::vector<ModelRow>* rows_;
};

// --- The verdict words of the model views -----------------------------------------------

enum class SpeedGuess : std::uint8_t { quick, moderate, slower };
enum class SetupPick : std::uint8_t { lighter, balanced, more_capable };
enum class SpeedClass : std::uint8_t { fast, usable, slow };
enum class SpeedVerdict : std::uint8_t { runs_well, slow, too_big };

// "fits", "tight", "tooBig", "unknown"
std::string_view word(FitVerdict value);
// "quick", "moderate", "slower"
std::string_view word(SpeedGuess value);
// "lighter", "balanced", "more_capable"
std::string_view word(SetupPick value);
// "fast", "usable", "slow"
std::string_view word(SpeedClass value);
// "runs_well", "slow", "too_big"
std::string_view word(SpeedVerdict value);

template <class E>
json::Value word_or_null(const std::optional<E>& value) {
    return value ? json::Value(std::string(word(*value))) : json::Value(nullptr);
}

// --- The download space check ---------------------------------------------------------

struct SpaceTier {
    std::string model_id;
    SetupPick tier = SetupPick::balanced;
    std::uint64_t size_bytes = 0;  // file plus projector
    bool fits = true;
};

struct SpaceCheckView {
    std::string model_id;
    std::uint64_t size_bytes = 0;
    std::optional<std::uint64_t> free_bytes;  // none: unreadable
    std::uint64_t needed_bytes = 0;
    bool fits = true;
    std::vector<SpaceTier> tiers;

    // `on_disk` is what an earlier partial download left; tiers come with
    // their id, pick and size, and get their fits here.
    static SpaceCheckView make(std::string model_id, std::uint64_t size_bytes, std::optional<std::uint64_t> free_bytes,
                               std::uint64_t on_disk, std::vector<SpaceTier> tiers);
};

json::Value to_json(const SpaceCheckView& view);

// --- Arithmetic ----------------------------------------------------------------------

// Half away from zero into u64: NaN and negatives 0, too large the largest value.
std::uint64_t rounded(double value);

}  // namespace tolvar::models::fit
