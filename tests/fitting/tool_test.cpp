// The developer tool's hardware, fit and recommend commands, run as their
// own process on this machine and on recorded ones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "json.h"
#include "models/hardware.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

using models::hardware::GiB;

ToolRun tool(const std::string& args) { return run_tool(args); }

std::string fixture(const std::string& name) {
    return std::string(TOLVAR_SOURCE_DIR) + "/tests/fixtures/hardware/" + name;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Catalogue rows of the shipped file, as one catalogue file's text.
std::string catalogue_with(const std::vector<std::string>& ids) {
    auto shipped = json::parse(slurp(std::string(TOLVAR_SOURCE_DIR) + "/core/data/catalogue.json"));
    EXPECT_TRUE(shipped);
    json::Value models = json::Value::array();
    for (const auto& row : (*shipped)["models"])
        if (std::find(ids.begin(), ids.end(), row["id"].get<std::string>()) != ids.end()) {
            // The person's own rows: offered as if checked against the hub.
            auto checked = row;
            checked["hub_verified"] = true;
            models.push_back(std::move(checked));
        }
    EXPECT_EQ(models.size(), ids.size());
    return json::Value{{"schema", 1}, {"models", models}}.dump();
}

bool has_graphics_card() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/drm", ec)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("card") && name.find('-') == std::string::npos) return true;
    }
    return std::system("command -v nvidia-smi >/dev/null 2>&1") == 0;
}

TEST(HardwareTool, ThisMachine) {
    const auto run = tool("hardware");
    ASSERT_EQ(run.status, 0);
    const auto meminfo = models::hardware::parse_meminfo(slurp("/proc/meminfo"));
    ASSERT_TRUE(meminfo);
    EXPECT_EQ(run.json["totalRam"], meminfo->total);
    EXPECT_EQ(run.json["cores"], ::sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(run.json["os"], "linux");
    EXPECT_EQ(run.json["osVersion"], *models::hardware::parse_os_release(slurp("/etc/os-release")));
    EXPECT_EQ(run.json["freeRam"], run.json["usableRam"]);
    if (!has_graphics_card()) {
        EXPECT_TRUE(run.json["gpu"].is_null());
    }
}

TEST(HardwareTool, RecordedMachines) {
    auto nvidia = tool("hardware --fixture " + fixture("linux-nvidia") + " --platform linux");
    ASSERT_EQ(nvidia.status, 0);
    EXPECT_EQ(nvidia.json["usableRam"], 28 * GiB);  // the card cannot take layers in this build
    EXPECT_EQ(nvidia.json["gpu"], "NVIDIA GeForce RTX 4070 Ti");
    auto mac = tool("hardware --fixture " + fixture("macos-8g") + " --platform macos");
    EXPECT_EQ(mac.json["usableRam"], 5'726'623'061u);
    EXPECT_EQ(mac.json["os"], "macos");
    auto bad = tool("hardware --fixture " + fixture("android-bad") + " --platform android");
    EXPECT_NE(bad.status, 0);
    EXPECT_EQ(bad.json["error"], "this device's memory could not be read: /proc/meminfo has no MemTotal");
    EXPECT_NE(tool("hardware --platform beos").status, 0);
    EXPECT_NE(tool("hardware --fixture").status, 0);
}

TEST(FitTool, GgufFileAndCatalogueRow) {
    TempDir dir;
    model_gguf("llama", "Fit Model")
        .u32("llama.block_count", 4)
        .u32("llama.embedding_length", 64)
        .u32("llama.attention.head_count", 4)
        .u32("llama.attention.head_count_kv", 2)
        .u32("llama.context_length", 4096)
        .write(dir / "m.gguf");
    auto gguf = tool("fit --gguf " + (dir / "m.gguf").string() + " --fixture " + fixture("macos-64g") +
                     " --platform macos");
    ASSERT_EQ(gguf.status, 0) << gguf.json.dump();
    EXPECT_EQ(gguf.json["recommended"]["ctx"], 4096);
    EXPECT_EQ(gguf.json["recommended"]["gpuLayers"], 4);
    EXPECT_EQ(gguf.json["assessment"]["fit"], "fits");

    auto shipped = json::parse(catalogue_with({"llama-3.1-8b-instruct"}));
    const std::string row = (*shipped)["models"][0].dump();
    auto at = tool("fit --row '" + row + "' --ctx 8192 --fixture " + fixture("macos-64g") + " --platform macos");
    ASSERT_EQ(at.status, 0) << at.json.dump();
    EXPECT_EQ(at.json["assessment"]["ctx"], 8192);
    EXPECT_EQ(at.json["assessment"]["usableBytes"], 51'539'607'552u);
    EXPECT_EQ(at.json["recommended"]["ctx"], 32768);
    EXPECT_EQ(at.json["recommended"]["gpuLayers"], 32);

    EXPECT_NE(tool("fit --row '{\"id\": \"x\"}'").status, 0);
    EXPECT_NE(tool("fit --gguf /nonexistent.gguf").status, 0);
    EXPECT_NE(tool("fit --gguf a --row b").status, 0);
    EXPECT_NE(tool("fit --row '" + row + "' --ctx many").status, 0);
}

TEST(RecommendTool, RowsFromAFile) {
    TempDir dir;
    const auto path = dir / "rows.json";
    std::ofstream(path) << catalogue_with({"qwen3-0.6b", "granite-4.1-3b", "qwen3-8b", "llama-3.3-70b-instruct"});
    auto run = tool("recommend best --rows " + path.string() + " --fixture " + fixture("macos-64g") +
                    " --platform macos");
    ASSERT_EQ(run.status, 0) << run.json.dump();
    EXPECT_EQ(run.json["pick"]["id"], "qwen3-8b");
    EXPECT_EQ(run.json["memoryBudget"], 51'539'607'552u);
    std::vector<std::string> ranked;
    for (const auto& m : run.json["ranked"]) ranked.push_back(m["id"]);
    // The 42.5 GB row fits only tightly: it comes after the fitting ones.
    EXPECT_EQ(ranked, (std::vector<std::string>{"qwen3-8b", "granite-4.1-3b", "qwen3-0.6b", "llama-3.3-70b-instruct"}));
    EXPECT_EQ(run.json["ranked"][3]["settings"]["fit"], "tight");
    EXPECT_EQ(run.json["shortlist"].size(), 3u);
    EXPECT_EQ(run.json["shortlist"][0]["setupPick"], "lighter");
    EXPECT_TRUE(run.json["ranked"][0]["setupPick"].is_null());
    EXPECT_EQ(tool("recommend fast --rows " + path.string() + " --fixture " + fixture("macos-64g") +
                   " --platform macos")
                  .json["pick"]["id"],
              "granite-4.1-3b");
    EXPECT_NE(tool("recommend quickest").status, 0);
    EXPECT_NE(tool("recommend best --rows /nonexistent.json").status, 0);
}

}  // namespace
}  // namespace tolvar::testing
