// The memory-fit estimate against hand-worked figures: a dense 8B-class
// model, a mixture-of-experts model, small and unified machines, discrete
// GPUs with and without offload, and sizes near 2^64.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "models/fit.h"

namespace tolvar::models::fit {
namespace {

using hardware::GpuInfo;
using hardware::GpuVendor;

// One token of context costs 32 layers × 8 heads × (128 + 128) values × 2 bytes = 131,072 bytes of
// cache. The figures below build on this.
FitShape dense_shape() {
    FitShape s;
    s.layers = 32;
    s.embd = 4096;
    s.kv_heads = 8;
    s.key_dim = 128;
    s.value_dim = 128;
    s.vocab = 128256;
    s.ctx_train = 131072;
    return s;
}

// The members are shape, weight bytes and projector bytes; zero means a text model without a
// projector.
FitModel dense() { return FitModel{dense_shape(), 4'920'000'000, 0}; }

FitModel moe() {
    FitShape s;
    // 8 of 128 experts work on a token, so most of the weights can stay off the card when experts
    // are offloaded.
    s.experts = Moe{128, 8};
    s.layers = 48;
    s.embd = 2048;
    s.kv_heads = 4;
    s.key_dim = 128;
    s.value_dim = 128;
    s.vocab = 151936;
    s.ctx_train = 262144;
    return FitModel{s, 18'600'000'000, 0};
}

// The available memory equals the total, so free memory does not limit a verdict unless a test
// lowers it. The GPU's own sizes are zero because the memory is shared.
HardwareInfo mac(std::uint64_t total) {
    HardwareInfo hw;
    hw.total_memory = total;
    hw.available_memory = total;
    hw.unified_memory = true;
    hw.gpu = GpuInfo{"Apple M3", 0, 0, 1, GpuVendor::Apple};
    return hw;
}

HardwareInfo pc_with_gpu(std::uint64_t total, std::uint64_t gpu_free) {
    HardwareInfo hw;
    hw.total_memory = total;
    hw.available_memory = total;
    // The card's total is 1 GiB above its free memory, so a budget taken from the wrong one of the
    // two shows up in the tests.
    hw.gpu = GpuInfo{"NVIDIA", gpu_free + GiB, gpu_free, 1, GpuVendor::Nvidia};
    return hw;
}

// Passing the address of an empty list means that there are no rows to search. It differs from
// passing none, which brings in the shipped catalogue.
const std::vector<ModelRow> no_rows;

TEST(FitNeed, DenseModelAtThreeContexts) {
    const FitEstimator estimator(mac(64 * GiB), false, &no_rows);
    // 131,072 bytes a token × 8192 tokens = 1,073,741,824, exactly 1 GiB. Line this up with the KV
    // budget in the small-card test.
    EXPECT_EQ(kv_cache_bytes(dense_shape(), FitRequest::at(8192)), 1'073'741'824.0);
    EXPECT_EQ(estimator.assess(dense(), FitRequest::at(8192)).needed_bytes, 6'891'278'592u);
    // Doubling the context adds another 1,073,741,824 bytes of cache, and the need grows by 1.1
    // times that, 1,181,116,006. The weights and the remaining allowance do not depend on the
    // context.
    EXPECT_EQ(estimator.assess(dense(), FitRequest::at(16384)).needed_bytes, 8'072'394'598u);
    EXPECT_EQ(estimator.assess(dense(), FitRequest::at(32768)).needed_bytes, 10'434'626'611u);
    EXPECT_EQ(streaming_working_set_bytes(dense(), FitRequest::at(8192)), 2'395'218'528u);

    FitRequest q8 = FitRequest::at(8192);
    // q8_0 stores 32 values in 34 bytes, or 1.0625 bytes a value against 2 at half precision, so
    // the cache shrinks from 1,073,741,824 to 570,425,344 bytes.
    q8.cache_type_k = q8.cache_type_v = CacheKind::q8_0;
    EXPECT_EQ(kv_cache_bytes(dense_shape(), q8), 1'073'741'824.0 * 1.0625 / 2);
}

TEST(FitNeed, SixteenGigabyteMacRecommendsSixteenThousandTokens) {
    const FitEstimator estimator(mac(16 * GiB), false, &no_rows);
    const auto at_32k = estimator.assess(dense(), FitRequest::at(32768));
    // Two thirds of the memory, with the fraction dropped: 17,179,869,184 × 2 / 3 =
    // 11,453,246,122.67.
    EXPECT_EQ(at_32k.usable_bytes, 11'453'246'122u);
    // On unified memory the GPU draws on the same pool, so the budget and the usable figure are
    // equal.
    EXPECT_EQ(at_32k.budget_bytes, 11'453'246'122u);
    // 10,434,626,611 bytes are below the budget but take about 91% of it, which is too close to
    // count as a fit. At 16384 the share is about 70%.
    EXPECT_EQ(at_32k.verdict, FitVerdict::tight);
    EXPECT_EQ(estimator.assess(dense(), FitRequest::at(16384)).verdict, FitVerdict::fits);
    // The recommendation passes over 32768, which is merely tight, and takes the next context down
    // that fits.
    EXPECT_EQ(estimator.recommend(dense()), (Recommended{16384, 8'072'394'598, 32, FitVerdict::fits}));
}

TEST(FitNeed, WindowCapsTheCacheAndAddsItsAllowance) {
    FitModel windowed = dense();
    // With a sliding window the cache holds at most 4096 tokens, so a context of 32768 costs no
    // more cache than one of 4096.
    windowed.shape->window = 4096;
    const FitEstimator estimator(mac(64 * GiB), false, &no_rows);
    const double kv_4k = kv_cache_bytes(dense_shape(), FitRequest::at(4096));
    EXPECT_EQ(kv_cache_bytes(*windowed.shape, FitRequest::at(32768)), kv_4k);
    EXPECT_EQ(estimator.assess(windowed, FitRequest::at(32768)).needed_bytes,
              estimator.assess(dense(), FitRequest::at(4096)).needed_bytes + 64 * MiB);
    // Zero must not be read as a window of no tokens, which would make the cache free. The need
    // returns to the full figure for 32768.
    windowed.shape->window = 0;  // no window at all
    EXPECT_EQ(estimator.assess(windowed, FitRequest::at(32768)).needed_bytes, 10'434'626'611u);
}

TEST(FitNeed, ExpertsShareOnlyWithOffload) {
    const auto hw = pc_with_gpu(32 * GiB, 8 * GiB);
    const FitEstimator offload(hw, true, &no_rows);
    const auto a = offload.assess(moe(), FitRequest::at(4096));
    EXPECT_TRUE(a.experts_offloaded);
    // The budget starts from the 8 GiB that are free, not from the card's 9 GiB, and keeps 512 MiB
    // back.
    EXPECT_EQ(a.budget_bytes, 8 * GiB - 512 * MiB);
    // With offload both pools count: 28 of the 32 GiB of main memory plus the card's budget.
    EXPECT_EQ(a.usable_bytes, 28 * GiB + 8 * GiB - 512 * MiB);
    // The estimate with only the active experts' weights.
    EXPECT_EQ(active_weight_bytes(moe()), 1'225'743'491u);
    // A dense model uses all its weights for each token, so nothing is taken off.
    EXPECT_EQ(active_weight_bytes(dense()), dense().weight_bytes);
    FitModel active = moe();
    active.weight_bytes = 1'225'743'491;
    // The shape must become dense along with the smaller weight figure, or the expert share would
    // be applied a second time.
    active.shape->experts = Dense{};
    EXPECT_EQ(a.verdict, offload.assess(active, FitRequest::at(4096)).verdict);
    EXPECT_EQ(a.verdict, FitVerdict::fits);
    // All 48 layers count as on the card although the 18.6 GB file is far larger than its 7.5 GiB
    // budget, because the idle experts are held in main memory.
    EXPECT_EQ(a.gpu_layers, 48u);

    // This build's CPU-only engine: the card counts as none.
    const FitEstimator cpu(hw, false, &no_rows);
    const auto b = cpu.assess(moe(), FitRequest::at(4096));
    EXPECT_FALSE(b.experts_offloaded);
    // Without offload the card adds nothing, and main memory is both the usable figure and the
    // budget.
    EXPECT_EQ(b.usable_bytes, 28 * GiB);
    EXPECT_EQ(b.budget_bytes, 28 * GiB);
    EXPECT_EQ(b.gpu_layers, 0u);
    // The whole file is now held in main memory: 18.6 GB and a small cache against 28 GiB, about
    // 30 GB.
    EXPECT_EQ(b.verdict, FitVerdict::fits);

    // Streaming keeps at least a tenth of the weights resident.
    const auto streamed = streaming_working_set_bytes(moe(), FitRequest::at(4096));
    EXPECT_LT(streamed, offload.assess(moe(), FitRequest::at(4096)).needed_bytes);
    // A tenth of 18.6 GB is 1.86 GB, more than the 1,225,743,491 bytes of active weights, so the
    // lower limit decides here. The cache comes on top, hence strictly greater.
    EXPECT_GT(streamed, 1'860'000'000u);
}

TEST(FitNeed, PartialGpuLayersOnASmallCard) {
    // A card with 4 GiB free leaves a budget of 3.5 GiB, so the 10 GB of weights set below must be
    // split between the card and main memory.
    const FitEstimator estimator(pc_with_gpu(64 * GiB, 4 * GiB), true, &no_rows);
    FitModel big = dense();
    big.weight_bytes = 10'000'000'000;
    const auto a = estimator.assess(big, FitRequest::at(8192));
    // The model loads, but not wholly on the card, and that makes it tight even with plenty of
    // main memory.
    EXPECT_EQ(a.verdict, FitVerdict::tight);
    EXPECT_GT(a.gpu_layers, 0u);
    EXPECT_LT(a.gpu_layers, 32u);
    // Files four times the card's budget: the KV budget is capped at 1 GiB,
    // so 16384 and 32768 are skipped and 8192 (exactly 1 GiB) is the answer.
    const auto r = estimator.recommend(big);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ctx, 8192u);
    EXPECT_EQ(r->verdict, FitVerdict::tight);

    // Even the smallest context's cache is over the KV budget: its
    // assessment is the answer, whatever its verdict.
    FitModel wide = big;
    wide.shape->kv_heads = 64;
    // One token now costs 32 × 64 × (512 + 512) × 2 bytes = 4 MiB, so even 2048 tokens need 8 GiB
    // of cache.
    wide.shape->key_dim = wide.shape->value_dim = 512;
    const auto smallest = estimator.recommend(wide);
    ASSERT_TRUE(smallest);
    EXPECT_EQ(smallest->ctx, 2048u);
    EXPECT_EQ(smallest->needed_bytes, estimator.assess(wide, FitRequest::at(2048)).needed_bytes);
}

TEST(FitNeed, SmallMachineWantsHeadroomFreeNow) {
    auto hw = mac(8 * GiB);
    // The machine's size sets the usable figure, while this sets what is free at the moment; the
    // two are judged separately.
    hw.available_memory = 3 * GiB;
    const FitEstimator estimator(hw, false, &no_rows);
    FitModel small{std::nullopt, 2 * GiB, 0};  // needs 2.4 GiB
    const auto a = estimator.assess(small, FitRequest::at(4096));
    EXPECT_EQ(a.usable_bytes, 5'726'623'061u);
    // Half of 2.4 GiB is 1.2 GiB. The need by itself would go into the 3 GiB that are free, but
    // 3.6 GiB does not, so the model is short now.
    EXPECT_EQ(a.headroom_bytes, a.needed_bytes / 2);
    EXPECT_TRUE(a.short_now);
    // 2.4 GiB is well inside the usable 5.3 GiB, so it is the shortage alone that lowers the
    // verdict from fits to tight.
    EXPECT_EQ(a.verdict, FitVerdict::tight);
    hw.available_memory = 8 * GiB;
    const auto b = FitEstimator(hw, false, &no_rows).assess(small, FitRequest::at(4096));
    EXPECT_FALSE(b.short_now);
    EXPECT_EQ(b.verdict, FitVerdict::fits);
    // Larger machines have no headroom rule.
    EXPECT_EQ(FitEstimator(mac(16 * GiB), false, &no_rows).assess(small, FitRequest::at(4096)).headroom_bytes, 0u);
}

TEST(FitNeed, LadderFollowsTheTrainedContext) {
    const FitEstimator estimator(mac(64 * GiB), false, &no_rows);
    struct Case {
        std::uint64_t ctx_train;
        std::uint64_t expected;
    };
    // A trained length between two steps goes down to the lower one, 3000 to 2048, and a long one
    // stops at 32768. A length below the smallest step is used as it is, so 1024 gives 1024 and 0
    // gives 0.
    for (const auto& c : std::vector<Case>{{1024, 1024}, {8192, 8192}, {131072, 32768}, {0, 0}, {3000, 2048}}) {
        FitModel m = dense();
        m.shape->ctx_train = c.ctx_train;
        const auto r = estimator.recommend(m);
        ASSERT_TRUE(r) << c.ctx_train;
        EXPECT_EQ(r->ctx, c.expected) << c.ctx_train;
    }
    // Without a shape the cache cannot be worked out, so there is no context to recommend.
    EXPECT_EQ(estimator.recommend(FitModel::from_sizes(1000, 0)), std::nullopt);
    FitModel unknown = dense();
    // Experts are known to exist but not how many are active, so the need would be a guess: the
    // verdict is unknown and no context is offered.
    unknown.shape->experts = MoeUnknown{};
    EXPECT_EQ(estimator.assess(unknown, FitRequest::at(2048)).verdict, FitVerdict::unknown);
    EXPECT_EQ(estimator.recommend(unknown), std::nullopt);
}

TEST(FitNeed, HugeAndEmptyModelsGiveDefinedAnswers) {
    const FitEstimator estimator(pc_with_gpu(32 * GiB, 8 * GiB), true, &no_rows);
    // Plain 64-bit addition of the 100 projector bytes would wrap round to 94 and make the largest
    // model look tiny. The sum has to stop at the maximum.
    FitModel huge{std::nullopt, UINT64_MAX - 5, 100};
    const auto a = estimator.assess(huge, FitRequest::at(4096));
    EXPECT_EQ(a.needed_bytes, UINT64_MAX);
    EXPECT_EQ(a.verdict, FitVerdict::too_big);
    FitModel huge_shaped = dense();
    huge_shaped.weight_bytes = UINT64_MAX;
    EXPECT_EQ(estimator.assess(huge_shaped, FitRequest::at(4096)).verdict, FitVerdict::too_big);
    // Even the smallest context is too big, so there is no recommendation.
    EXPECT_EQ(estimator.recommend(huge_shaped), std::nullopt);

    FitModel zero = dense();
    // With zero layers there is no size per layer to divide the budget by; the answer must be zero
    // layers on the card.
    zero.shape->layers = 0;
    zero.shape->embd = 0;
    zero.weight_bytes = 0;
    EXPECT_EQ(estimator.assess(zero, FitRequest::at(4096)).gpu_layers, 0u);
    EXPECT_EQ(streaming_working_set_bytes(zero, FitRequest::at(4096)), 0u);
    // Without a shape, three tenths of the weights are taken as the working set: 1000 gives 300.
    EXPECT_EQ(streaming_working_set_bytes(FitModel::from_sizes(1000, 0), FitRequest::at(4096)), 300u);

    EXPECT_EQ(rounded(-1.0), 0u);
    // Converting a NaN, a negative or an oversized double to an unsigned integer is undefined in
    // C++, so these are caught before the conversion.
    EXPECT_EQ(rounded(std::nan("")), 0u);
    // Halves go up; rounding to the even neighbour would give 2.
    EXPECT_EQ(rounded(2.5), 3u);
    EXPECT_EQ(rounded(1e300), UINT64_MAX);
}

TEST(FitNeed, SmallerCatalogueModelOfTheSameKind) {
    ModelRow tiny;
    tiny.id = "tiny";
    tiny.size_bytes = 100'000'000;
    tiny.shape = RowShape{8, 512, 8, 8, 64, 64, 32000, std::nullopt};
    tiny.ctx_train = 8192;
    // Copied so that the two rows differ only in name and projector, which leaves the projector as
    // the reason for the different answers below.
    ModelRow tiny_vision = tiny;
    tiny_vision.id = "tiny-vision";
    tiny_vision.projector = ProjectorFile{"p.gguf", std::nullopt, 50'000'000, std::nullopt};
    const std::vector<ModelRow> only_text{tiny};
    const std::vector<ModelRow> only_vision{tiny_vision};
    const auto hw = mac(64 * GiB);
    EXPECT_TRUE(FitEstimator(hw, false, &only_text).assess(dense(), FitRequest::at(4096)).smaller_exists);
    // The vision row is small enough, but the model asked about reads text only, so the row is no
    // substitute for it.
    EXPECT_FALSE(FitEstimator(hw, false, &only_vision).assess(dense(), FitRequest::at(4096)).smaller_exists);
    FitModel with_projector = dense();
    with_projector.projector_bytes = 800'000'000;
    // Giving the model a projector makes it the same kind as the row, and the row now counts.
    EXPECT_TRUE(FitEstimator(hw, false, &only_vision).assess(with_projector, FitRequest::at(4096)).smaller_exists);
    // The shipped catalogue is scanned when no rows are given.
    EXPECT_TRUE(FitEstimator(hw).assess(dense(), FitRequest::at(4096)).smaller_exists);
    EXPECT_EQ(FitModel::from_row(tiny_vision).projector_bytes, 50'000'000u);
}

TEST(FitWords, JsonTextsOfTheEnumerations) {
    // The cast pins the position as well as the text: the third verdict is written in camel case,
    // while the other words here use underscores.
    EXPECT_EQ(word(static_cast<FitVerdict>(2)), "tooBig");
    EXPECT_EQ(word(SpeedVerdict::runs_well), "runs_well");
    EXPECT_EQ(word(SpeedVerdict::slow), "slow");
    EXPECT_EQ(word(SetupPick::more_capable), "more_capable");
    EXPECT_EQ(word(SpeedClass::usable), "usable");
    EXPECT_TRUE(word_or_null(std::optional<SpeedGuess>{}).is_null());
    EXPECT_EQ(word_or_null(std::optional<SpeedGuess>{SpeedGuess::slower}), "slower");
}

TEST(SpaceCheck, UnknownFreeSpaceFitsAndPartialBytesCount) {
    const std::vector<SpaceTier> tiers{{"a", SetupPick::lighter, GiB, false}, {"b", SetupPick::balanced, 9 * GiB, false}};
    const auto unknown = SpaceCheckView::make("m", 4 * GiB, std::nullopt, 0, tiers);
    EXPECT_TRUE(unknown.fits);
    EXPECT_TRUE(unknown.tiers[0].fits && unknown.tiers[1].fits);
    const auto json = to_json(unknown);
    // Unknown free space is written as null, so a reader of the JSON can tell it from a full disk.
    EXPECT_TRUE(json["freeBytes"].is_null());
    EXPECT_EQ(json["tiers"][1]["tier"], "balanced");

    const auto known = SpaceCheckView::make("m", 4 * GiB, 4 * GiB, GiB, tiers);
    // 4 GiB less the 1 GiB already on disk, plus a margin of 1 GiB, is 4 GiB again. That equals
    // the free space exactly, and equal counts as fitting.
    EXPECT_EQ(known.needed_bytes, 4 * GiB);
    EXPECT_TRUE(known.fits);
    EXPECT_TRUE(known.tiers[0].fits);
    EXPECT_FALSE(known.tiers[1].fits);
    // Adding the margin to the largest size must not wrap round to a small number.
    EXPECT_EQ(SpaceCheckView::make("m", UINT64_MAX, 0, 0, {}).needed_bytes, UINT64_MAX);
    // More bytes are on disk than the file needs, so the subtraction stops at zero instead of
    // wrapping.
    EXPECT_EQ(SpaceCheckView::make("m", 1, 0, 10 * GiB, {}).needed_bytes, 0u);
}

}  // namespace
}  // namespace tolvar::models::fit
