// The recommender over hand-made catalogue rows: the pick for each
// preference, the ranked list's top block and spread, and the setup tiers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inference/verification.h"
#include "models/catalogue.h"
#include "models/recommender.h"

namespace tolvar::models::recommender {
namespace {

using fit::GiB;
using fit::SetupPick;
using hardware::GpuInfo;
using hardware::GpuVendor;
using hardware::HardwareInfo;

constexpr std::uint64_t operator""_GB(long double gb) { return static_cast<std::uint64_t>(gb * 1e9L); }

struct RowSpec {
    std::string id;
    std::uint64_t size;
    std::string licence = "Apache-2.0";
    bool tools = false;
    bool vision = false;
    std::string family = "Other";
    std::uint32_t ctx_train = 32768;
};

ModelRow row(const RowSpec& spec) {
    ModelRow r;
    r.id = spec.id;
    r.size_bytes = spec.size;
    r.licence = spec.licence;
    r.family = spec.family;
    r.ctx_train = spec.ctx_train;
    r.capabilities.tools = spec.tools;
    r.capabilities.vision = spec.vision;
    r.shape = RowShape{8, 256, 4, 1, 32, 32, 1000, std::nullopt};
    r.hub_verified = true;
    return r;
}

// The memory-qualified row, whatever digest this build pins.
ModelRow qualified_row(std::uint64_t size) {
    auto r = row({"granite-4.1-3b", size});
    if (!inference::engine::qualified_model_sha256.empty())
        r.sha256 = std::string(inference::engine::qualified_model_sha256);
    EXPECT_TRUE(r.is_memory_qualified());
    return r;
}

std::vector<ModelRow> rows(std::initializer_list<RowSpec> specs) {
    std::vector<ModelRow> out;
    for (const auto& s : specs) out.push_back(row(s));
    return out;
}

HardwareInfo mac(std::uint64_t total) {
    HardwareInfo hw;
    hw.total_memory = hw.available_memory = total;
    hw.unified_memory = true;
    hw.gpu = GpuInfo{"Apple M4", 0, 0, 1, GpuVendor::Apple};
    return hw;
}

std::vector<std::string> ids(const std::vector<RankedModel>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.id);
    return out;
}

const std::vector<ModelRow> no_rows;

// 64 GiB Mac: usable and budget 48 GiB, so a row of these shapes fits up to
// about 42 GB and is tight up to about 46.8 GB.
struct Fixture {
    fit::FitEstimator estimator{mac(64 * GiB), false, &no_rows};
    Recommender recommender{estimator};
};

TEST(Pick, PreferenceTable) {
    const auto q = qualified_row(2'100'000'000);
    struct Case {
        const char* name;
        std::vector<ModelRow> catalogue;
        Preference preference;
        std::vector<std::string> installed;
        std::optional<std::string> expected;
    };
    auto with_q = [&](std::vector<ModelRow> r) {
        r.push_back(q);
        return r;
    };
    const std::vector<Case> cases = {
        {"fast: qualified light row wins", with_q(rows({{"a", 2'500'000'000}, {"b", 1'000'000'000}})),
         Preference::fast, {}, "granite-4.1-3b"},
        {"fast: a row of exactly 2.5 GB is light", rows({{"a", 2'500'000'000}, {"b", 1'000'000'000}, {"c", 9.0_GB}}),
         Preference::fast, {}, "a"},
        {"fast: no light row, the smallest fitting", rows({{"x", 9.0_GB}, {"y", 7.0_GB}, {"z", 60.0_GB}}), Preference::fast, {},
         "y"},
        {"balanced: qualified wins over comfortable rows", with_q(rows({{"a", 20.0_GB}, {"b", 1.0_GB}})),
         Preference::balanced, {}, "granite-4.1-3b"},
        {"balanced: largest comfortable row", rows({{"a", 20.0_GB}, {"b", 1.0_GB}, {"c", 30.0_GB}}), Preference::balanced, {},
         "a"},
        {"balanced: none comfortable gives the fast answer", rows({{"a", 30.0_GB}, {"b", 24.0_GB}, {"c", 40.0_GB}}),
         Preference::balanced, {}, "b"},
        {"best: largest fitting, qualified no advantage", with_q(rows({{"a", 30.0_GB}, {"b", 60.0_GB}})), Preference::best,
         {}, "a"},
        {"installed fitting row beats larger rows", rows({{"small", 3.0_GB}, {"big", 30.0_GB}}), Preference::best,
         {"small", "nothing-like-it"}, "small"},
        {"installed tight row passed over", rows({{"tight", 43.0_GB}, {"ok", 10.0_GB}}), Preference::best, {"tight"},
         "ok"},
        {"nothing fits: smallest tight row", rows({{"t2", 44.0_GB}, {"t1", 43.0_GB}, {"huge", 60.0_GB}}), Preference::best, {},
         "t1"},
        {"too big is never picked", rows({{"huge", 60.0_GB}, {"huger", 70.0_GB}}), Preference::fast, {"huge"},
         std::nullopt},
        {"equal sizes: the smaller id", rows({{"m-b", 9.0_GB}, {"m-a", 9.0_GB}}), Preference::best, {}, "m-a"},
    };
    Fixture f;
    for (const auto& c : cases) {
        const auto pick = f.recommender.pick(c.catalogue, c.preference, c.installed);
        EXPECT_EQ(pick ? std::optional<std::string>(pick->id) : std::nullopt, c.expected) << c.name;
    }
    const auto picked = f.recommender.pick(with_q(rows({{"a", 30.0_GB}})), Preference::fast, {});
    ASSERT_TRUE(picked);
    EXPECT_TRUE(picked->qualified);
    EXPECT_EQ(picked->settings.verdict, fit::FitVerdict::fits);
    EXPECT_EQ(picked->settings.ctx, 32768u);
}

TEST(Pick, NeverARowItsOwnEstimateCallsTooBig) {
    // A card too small for the files and for even the shortest context's
    // cache: recommend answers the smallest context's assessment, too big.
    HardwareInfo pc;
    pc.total_memory = pc.available_memory = 16 * GiB;
    pc.gpu = GpuInfo{"NVIDIA", 4 * GiB, 2 * GiB, 1, GpuVendor::Nvidia};
    const fit::FitEstimator estimator(pc, true, &no_rows);
    auto wide = rows({{"wide", 30.0_GB}});
    wide[0].shape.kv_heads = 64;
    wide[0].shape.key_dim = wide[0].shape.value_dim = 512;
    const auto answer = estimator.recommend(fit::FitModel::from_row(wide[0]));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->verdict, fit::FitVerdict::too_big);
    const Recommender recommender(estimator);
    EXPECT_EQ(recommender.pick(wide, Preference::fast, {"wide"}), std::nullopt);
    auto with_small = wide;
    with_small.push_back(row({"small", 1.0_GB}));
    EXPECT_EQ(recommender.pick(with_small, Preference::best, {})->id, "small");
    EXPECT_TRUE(recommender.ranked(wide, {}, std::nullopt, 50).empty());
}

TEST(Pick, ProjectorNeverCountsAndDiskIsIgnored) {
    Fixture f;
    auto vision = rows({{"v", 41.0_GB}});
    vision[0].projector = ProjectorFile{"p.gguf", std::nullopt, 5'000'000'000, std::nullopt};
    // With its projector it would only fit tightly; the pick counts the file alone.
    EXPECT_EQ(f.recommender.pick(vision, Preference::best, {})->settings.verdict, fit::FitVerdict::fits);
    EXPECT_TRUE(f.recommender.ranked(vision, {}, std::nullopt, 50)[0].settings.verdict == fit::FitVerdict::tight);
}

TEST(Ranked, FortyLargestAndAnEvenSpread) {
    HardwareInfo big;
    big.total_memory = big.available_memory = 1024 * GiB;
    const fit::FitEstimator estimator(big, false, &no_rows);
    const Recommender recommender(estimator);
    std::vector<ModelRow> catalogue;
    for (int i = 1; i <= 60; ++i) catalogue.push_back(row({"m" + std::to_string(100 + i), i * 1'000'000'000ull}));
    auto sizes = [&](const std::vector<RankedModel>& ranked) {
        std::vector<int> out;
        for (const auto& m : ranked) out.push_back(std::stoi(m.id.substr(1)) - 100);
        return out;
    };
    std::vector<int> expected;
    for (int i = 60; i >= 21; --i) expected.push_back(i);
    for (int s : {20, 18, 16, 14, 12, 10, 8, 6, 4, 1}) expected.push_back(s);
    EXPECT_EQ(sizes(recommender.ranked(catalogue, {}, std::nullopt, 50)), expected);

    // The qualified row (size 19, not in the spread) takes the top block's last place.
    catalogue[18] = qualified_row(19'000'000'000);
    const auto ranked = recommender.ranked(catalogue, {}, std::nullopt, 50);
    ASSERT_EQ(ranked.size(), 50u);
    EXPECT_EQ(ranked[38].id, "m122");
    EXPECT_EQ(ranked[39].id, "m120");
    EXPECT_EQ(ranked[40].id, "granite-4.1-3b");
    EXPECT_TRUE(ranked[40].qualified);
    EXPECT_EQ(ranked[41].id, "m118");

    catalogue[18] = row({"m119", 19'000'000'000});
    EXPECT_EQ(sizes(recommender.ranked(catalogue, {}, std::nullopt, 7)), (std::vector<int>{60, 59, 58, 57, 56, 55, 1}));
    EXPECT_EQ(sizes(recommender.ranked(catalogue, {}, std::nullopt, 3)), (std::vector<int>{60, 59, 58}));
    EXPECT_TRUE(recommender.ranked(catalogue, {}, std::nullopt, 0).empty());
    for (const auto& m : recommender.ranked(catalogue, {}, std::nullopt, 50)) EXPECT_FALSE(m.setup_pick);
}

TEST(Ranked, TightRowsAfterFittingOnesAndDiskSpace) {
    Fixture f;
    const auto catalogue = rows({{"tight-a", 43.0_GB}, {"fit-b", 5.0_GB}, {"tight-b", 44.0_GB}, {"fit-a", 11.0_GB}, {"huge", 60.0_GB}});
    EXPECT_EQ(ids(f.recommender.ranked(catalogue, {}, std::nullopt, 50)),
              (std::vector<std::string>{"fit-a", "fit-b", "tight-b", "tight-a"}));
    EXPECT_EQ(ids(f.recommender.ranked(catalogue, {}, std::nullopt, 3)),
              (std::vector<std::string>{"fit-a", "fit-b", "tight-b"}));
    // 11 GB + max(1.1 GB, 512 MiB) exceeds 12 GB free: dropped unless installed.
    EXPECT_EQ(ids(f.recommender.ranked(catalogue, {}, 12'000'000'000, 50)), (std::vector<std::string>{"fit-b"}));
    EXPECT_EQ(ids(f.recommender.ranked(catalogue, {"fit-a"}, 12'000'000'000, 50)),
              (std::vector<std::string>{"fit-a", "fit-b"}));
    // Only tight rows: largest first; no setup tiers.
    const auto only_tight = rows({{"t1", 43.0_GB}, {"t2", 44.0_GB}});
    EXPECT_EQ(ids(f.recommender.ranked(only_tight, {}, std::nullopt, 50)), (std::vector<std::string>{"t2", "t1"}));
    EXPECT_TRUE(f.recommender.shortlist(only_tight, {}, std::nullopt).empty());
}

TEST(Shortlist, TiersByLevelLicenceAndSize) {
    Fixture f;
    auto picks = [](const std::vector<RankedModel>& list) {
        std::vector<std::string> out;
        for (const auto& m : list) out.push_back(m.id + ":" + std::string(fit::word(*m.setup_pick)));
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(picks(f.recommender.shortlist(rows({{"one", 3.0_GB}}), {}, std::nullopt)), V{"one:balanced"});
    EXPECT_EQ(picks(f.recommender.shortlist(rows({{"b", 3.0_GB}, {"a", 1.0_GB}}), {}, std::nullopt)),
              (V{"a:lighter", "b:balanced"}));
    // Other licences never enter; on a Mac no row above 13.75 GB does.
    EXPECT_EQ(picks(f.recommender.shortlist(rows({{"llama", 3.0_GB, "Llama 3.2 Community Licence"},
                                                  {"mit", 13'750'000'000, "MIT"},
                                                  {"big", 13'750'000'001}}),
                                            {}, std::nullopt)),
              V{"mit:balanced"});

    const auto catalogue = rows({
        {"a-notools", 500'000'000},
        {"b-qwen", 1'500'000'000, "Apache-2.0", true, false, "Qwen3"},
        {"c-qwen-vision", 3.0_GB, "Apache-2.0", true, true, "Qwen3.5"},
        {"d-plain", 5.0_GB, "Apache-2.0", true, false, "Llama"},
        {"e-phi", 8.0_GB, "MIT", true, false, "Phi-4"},
        {"f-gemma", 12.0_GB, "Apache-2.0", true, true, "Gemma 4"},
    });
    // Level ≥ 2 selects b, c, e, f; the middle's best level (3) is c alone.
    EXPECT_EQ(picks(f.recommender.shortlist(catalogue, {}, std::nullopt)),
              (V{"b-qwen:lighter", "c-qwen-vision:balanced", "f-gemma:more_capable"}));
    // Every middle row of one level: the middle of the selection.
    const auto flat = rows({{"r1", 1.0_GB}, {"r2", 2.0_GB}, {"r3", 3.0_GB}, {"r4", 4.0_GB}, {"r5", 5.0_GB}});
    EXPECT_EQ(picks(f.recommender.shortlist(flat, {}, std::nullopt)),
              (V{"r1:lighter", "r3:balanced", "r5:more_capable"}));
    // A largest row of 2.5 GB or more drops rows under 1 GB while three remain.
    const auto with_tiny = rows({{"t0", 400'000'000}, {"t1", 1.0_GB}, {"t2", 2.0_GB}, {"t3", 3.0_GB}});
    EXPECT_EQ(picks(f.recommender.shortlist(with_tiny, {}, std::nullopt)),
              (V{"t1:lighter", "t2:balanced", "t3:more_capable"}));
    const auto few = rows({{"t0", 400'000'000}, {"t1", 1.0_GB}, {"t3", 3.0_GB}});
    EXPECT_EQ(picks(f.recommender.shortlist(few, {}, std::nullopt)),
              (V{"t0:lighter", "t1:balanced", "t3:more_capable"}));
}

TEST(Shortlist, SizeCapFollowsTheMachine) {
    const auto catalogue = rows({{"small", 5.0_GB}, {"mid", 12.0_GB}, {"large", 25.0_GB}});
    auto count = [&](const HardwareInfo& hw, bool offload) {
        const fit::FitEstimator estimator(hw, offload, &no_rows);
        return Recommender(estimator).shortlist(catalogue, {}, std::nullopt).size();
    };
    HardwareInfo pc;
    pc.total_memory = pc.available_memory = 128 * GiB;
    EXPECT_EQ(count(pc, false), 1u);  // 45 GB cap: 5.625 GB files
    EXPECT_EQ(count(mac(128 * GiB), false), 2u);  // 110 GB cap
    pc.gpu = GpuInfo{"NVIDIA", 80 * GiB, 80 * GiB, 1, GpuVendor::Nvidia};
    EXPECT_EQ(count(pc, true), 3u);  // 240 GB cap with a usable card
    EXPECT_EQ(count(pc, false), 1u);  // a card the engine cannot use raises nothing
}

TEST(Recommender, OffersOnlyRowsCheckedAgainstTheHub) {
    Fixture f;
    auto catalogue = rows({{"small", 1.0_GB}, {"middle", 3.0_GB}, {"large", 6.0_GB}, {"unchecked", 4.0_GB}});
    catalogue[3].hub_verified = false;
    for (auto preference : {Preference::fast, Preference::balanced, Preference::best}) {
        auto pick = f.recommender.pick(catalogue, preference, {"unchecked"});
        ASSERT_TRUE(pick);
        EXPECT_NE(pick->id, "unchecked") << "not even when installed";
    }
    EXPECT_EQ(ids(f.recommender.shortlist(catalogue, {}, std::nullopt)), (std::vector<std::string>{"small", "middle", "large"}));
    EXPECT_EQ(ids(f.recommender.ranked(catalogue, {}, std::nullopt, 50)), (std::vector<std::string>{"large", "middle", "small"}));
    for (auto& r : catalogue) r.hub_verified = false;
    EXPECT_FALSE(f.recommender.pick(catalogue, Preference::balanced, {}));
    EXPECT_TRUE(f.recommender.shortlist(catalogue, {}, std::nullopt).empty());
}

TEST(Recommender, EveryShippedRowItOffersWasCheckedAgainstTheHub) {
    const auto& shipped = catalogue::chat_rows();
    auto checked = [](const std::string& id) {
        const ModelRow* row = catalogue::find(id);
        return row && row->hub_verified;
    };
    HardwareInfo pc;
    pc.total_memory = pc.available_memory = 16 * GiB;
    pc.cores = 8;
    for (const HardwareInfo& hw : {mac(8 * GiB), mac(16 * GiB), mac(64 * GiB), mac(192 * GiB), pc}) {
        const fit::FitEstimator estimator(hw, false, &shipped);
        const Recommender recommender(estimator);
        SCOPED_TRACE(hw.total_memory / GiB);
        const auto shortlist = recommender.shortlist(shipped, {}, std::nullopt);
        EXPECT_FALSE(shortlist.empty()) << "the first run offers something";
        for (const auto& m : shortlist) EXPECT_TRUE(checked(m.id)) << m.id;
        for (const auto& m : recommender.ranked(shipped, {}, std::nullopt, 50)) EXPECT_TRUE(checked(m.id)) << m.id;
        for (auto preference : {Preference::fast, Preference::balanced, Preference::best}) {
            auto pick = recommender.pick(shipped, preference, {});
            ASSERT_TRUE(pick);
            EXPECT_TRUE(checked(pick->id)) << pick->id;
        }
    }
}

TEST(AssistantLevelAndSpeedGuess, Rules) {
    struct Case {
        RowSpec spec;
        int level;
    };
    const Case cases[] = {
        {{"x", 1, "MIT", false, true, "Qwen3"}, 0},
        {{"x", 1, "MIT", true, true, "Qwen3", 16384}, 1},
        {{"qwen3-coder-30b", 1, "MIT", true, false, "Qwen3"}, 1},
        {{"phi-4-mini-reasoning", 1, "MIT", true, false, "Phi-4"}, 1},
        {{"devstral-small", 1, "MIT", true, false, "Devstral"}, 1},
        {{"x", 1, "MIT", true, false, "Granite 4.1"}, 2},
        {{"x", 1, "MIT", true, true, "Gemma 4"}, 3},
        {{"glm-4.7-flash", 1, "MIT", true, false, "GLM-4.7"}, 2},
        {{"x", 1, "MIT", true, false, "qwen3"}, 1},
        {{"x", 1, "MIT", true, false, "Granite 4"}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(assistant_level(row(c.spec)), c.level) << c.spec.id << " " << c.spec.family;

    EXPECT_EQ(speed_guess(35, 100), fit::SpeedGuess::quick);
    EXPECT_EQ(speed_guess(36, 100), fit::SpeedGuess::moderate);
    EXPECT_EQ(speed_guess(65, 100), fit::SpeedGuess::moderate);
    EXPECT_EQ(speed_guess(66, 100), fit::SpeedGuess::slower);
    EXPECT_EQ(speed_guess(UINT64_MAX, UINT64_MAX), fit::SpeedGuess::quick);  // budget × 35 overflows
    EXPECT_EQ(speed_guess(UINT64_MAX, 1000), fit::SpeedGuess::slower);
    EXPECT_EQ(preference_from("balanced"), Preference::balanced);
    EXPECT_EQ(preference_from("Best"), std::nullopt);
}

}  // namespace
}  // namespace tolvar::models::recommender
