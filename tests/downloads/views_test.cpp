#include <functional>

#include <gtest/gtest.h>

#include "models/views.h"

namespace tolvar::models::views {
namespace {

std::vector<std::string> keys(const json::Value& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

TEST(ModelViews, MembersComeInTheirOrderWithNullsAndOmissions) {
    CatalogueModelView shipped;
    const auto catalogue = to_json(shipped);
    EXPECT_EQ(keys(catalogue),
              (std::vector<std::string>{"id", "name", "displayName", "family", "provider", "quant", "sizeBytes", "ctx", "licence", "licenceUrl",
                                        "nonCommercial", "vision", "tools", "goodWithTools", "reasoning", "thinkingDefault",
                                        "installed", "fit", "recommendedCtx", "recommendedGpuLayers", "summary", "goodFor",
                                        "suggestedRank", "setupPick", "setupDiskBlocked", "hubVerified", "listRank", "topPick", "verified",
                                        "speedGuess", "speed", "memoryQualified", "recommendedForMemory", "recommendedReason",
                                        "fitReason", "fitShortNow"}));
    EXPECT_EQ(catalogue["suggestedRank"], nullptr);
    EXPECT_EQ(catalogue["setupPick"], nullptr);
    EXPECT_EQ(catalogue["verified"], json::Value::object());
    CatalogueModelView synced;
    synced.downloads = 5;
    synced.likes = 2;
    synced.released = "2025-01-01";
    synced.trending_rank = 3;
    synced.hub_repo = "o/r";
    synced.tags = {"gguf"};
    synced.setup_pick = fit::SetupPick::more_capable;
    synced.fit = fit::FitVerdict::too_big;
    const auto full = to_json(synced);
    EXPECT_EQ(keys(full).size(), 42u);
    EXPECT_EQ(keys(full).back(), "tags");
    EXPECT_EQ(full["setupPick"], "more_capable");
    EXPECT_EQ(full["fit"], "tooBig");

    InstalledModelView plain;
    const auto installed = to_json(plain);
    EXPECT_EQ(keys(installed),
              (std::vector<std::string>{"id", "name", "displayName", "source", "path", "sizeBytes", "arch", "params", "ctxTrain", "vision", "fit",
                                        "isDefault", "memoryQualified", "recommendedForMemory", "recommendedReason", "fitReason",
                                        "fitShortNow", "bench", "speed", "detail", "renamed", "canRename", "canDelete", "runsHere", "canThink",
                                        "thinkingDefault", "canReason", "tools", "goodWithTools", "verified", "storageStreaming"}));
    InstalledModelView system;
    system.total_size_bytes = 10;
    system.system_availability = engine::SystemStatus::turnOn;
    system.reasoning_effort_levels = {"low", "high"};
    system.bench = BenchResult{1.5f, 20, 3, 4, 5, 6};
    system.verified = {{"mac", Verified{true, true, false, true, false, true, std::nullopt, "2025-02-01"}},
                       {"linux", Verified{true, false, false, false, false, false, 120, "2025-03-01"}}};
    const auto all = to_json(system);
    EXPECT_EQ(keys(all).size(), 34u);
    EXPECT_EQ(all["systemAvailability"], "turnOn");
    EXPECT_EQ(keys(all["verified"]), (std::vector<std::string>{"linux", "mac"}));
    EXPECT_EQ(json::dump(all["verified"]["mac"]),
              R"({"loaded":true,"template":true,"thinkingOff":false,"vision":true,"tools":false,"memory":true,"startMs":null,"checkedOn":"2025-02-01"})");
    EXPECT_EQ(keys(all["bench"]), (std::vector<std::string>{"promptTps", "genTps", "ttftMs", "promptTokens", "genTokens", "measuredAt"}));

    HubFileView file;
    EXPECT_EQ(keys(to_json(file)),
              (std::vector<std::string>{"id", "repo", "filename", "quant", "sizeBytes", "parts", "licence", "permissiveLicence",
                                        "installed", "fit", "fitReason", "fitShortNow", "architecture", "runsHere", "chatModel", "vision",
                                        "reasoning", "thinkingSwitch", "tools"}));
    file.reasoning_effort_levels = {"high"};
    EXPECT_EQ(keys(to_json(file)).size(), 20u);
}

TEST(ModelViews, ParamsCutMillionsAndPrintBillionsToOneDecimal) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {500'000'000, "500M"},  {999'999'999, "999M"},  {1'000'000'000, "1.0B"}, {8'000'000'000, "8.0B"},
        {7'610'000'000, "7.6B"}, {7'650'000'000, "7.7B"}, {7'690'000'000, "7.7B"}, {9'960'000'000, "10.0B"}};
    for (const auto& [count, text] : cases) {
        GgufInfo info;
        info.parameter_count = count;
        EXPECT_EQ(params_text(info), text) << count;
    }
    GgufInfo labelled;
    labelled.size_label = "8x7B";
    labelled.parameter_count = 1;
    EXPECT_EQ(params_text(labelled), "8x7B");
    EXPECT_EQ(params_text(GgufInfo{}), "");
}

TEST(ModelViews, SetupDiskBlockedMarksFirstRunCandidatesShortOfDisk) {
    const std::uint64_t size = 4ull << 30;
    const std::uint64_t projector = 1ull << 30;
    const std::uint64_t need = size + projector + (size + projector) / 10;  // the import rule's margin
    const std::uint64_t cap = 8 * size;
    auto blocked = [&](DiskBlockInput in) { return setup_disk_blocked(in); };
    const DiskBlockInput base{need - 1, false, false, fit::FitVerdict::fits, "Apache-2.0", size, size + projector, cap};
    EXPECT_TRUE(blocked(base));
    struct Case {
        const char* what;
        std::function<void(DiskBlockInput&)> change;
    };
    const std::vector<Case> cases{
        {"enough space", [&](DiskBlockInput& in) { in.free_bytes = need; }},
        {"space unknown", [](DiskBlockInput& in) { in.free_bytes.reset(); }},
        {"installed", [](DiskBlockInput& in) { in.installed = true; }},
        {"shortlisted", [](DiskBlockInput& in) { in.shortlisted = true; }},
        {"tight", [](DiskBlockInput& in) { in.fit = fit::FitVerdict::tight; }},
        {"other licence", [](DiskBlockInput& in) { in.licence = "Gemma Terms of Use"; }},
        {"above the size cap", [&](DiskBlockInput& in) { in.shortlist_cap = 8 * size - 1; }},
    };
    for (const auto& c : cases) {
        DiskBlockInput in = base;
        c.change(in);
        EXPECT_FALSE(blocked(in)) << c.what;
    }
    DiskBlockInput small = base;  // below 5 GiB the margin is 512 MiB
    small.row_size_bytes = small.total_size_bytes = 1ull << 30;
    small.free_bytes = (1ull << 30) + (512ull << 20) - 1;
    EXPECT_TRUE(blocked(small));
    small.free_bytes = (1ull << 30) + (512ull << 20);
    EXPECT_FALSE(blocked(small));
}

}  // namespace
}  // namespace tolvar::models::views
