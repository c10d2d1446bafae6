// The probe on recorded machines (tests/fixtures/hardware/*), the live Linux
// branch against this machine's own files, and the hardware view's usable
// memory and keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "models/hardware.h"

namespace tolvar::models::hardware {
namespace {

RecordedHost recorded(const std::string& name) {
    return RecordedHost(std::string(TOLVAR_SOURCE_DIR) + "/tests/fixtures/hardware/" + name);
}

HardwareInfo probe_fixture(const std::string& name, Platform platform) {
    auto host = recorded(name);
    auto info = probe_with(host, platform);
    EXPECT_TRUE(info) << name << ": " << (info ? "" : info.error().text());
    return info ? *info : HardwareInfo{};
}

TEST(ProbeLinux, NvidiaCardCountsOnlyWithOffload) {
    const auto info = probe_fixture("linux-nvidia", Platform::Linux);
    EXPECT_EQ(info.total_memory, 32 * GiB);
    EXPECT_EQ(info.available_memory, 20 * GiB);
    ASSERT_TRUE(info.gpu);
    EXPECT_EQ(*info.gpu, (GpuInfo{"NVIDIA GeForce RTX 4070 Ti", 16376 * MiB, 12 * GiB, 1, GpuVendor::Nvidia}));
    EXPECT_FALSE(info.unified_memory);
    EXPECT_EQ(info.chip, "13th Gen Intel(R) Core(TM) i7-13700K");
    EXPECT_EQ(info.os_version, "Ubuntu 24.04.1 LTS");
    EXPECT_EQ(info.cores, 16u);
    EXPECT_FALSE(info.memory_budget);

    const auto with = HardwareView::from_probe(info, 1000, true);
    EXPECT_EQ(with.usable_ram, 28 * GiB + 11 * GiB + 512 * MiB);
    const auto without = HardwareView::from_probe(info, 1000, false);
    EXPECT_EQ(without.usable_ram, 28 * GiB);
    EXPECT_EQ(without.free_ram, without.usable_ram);
    // The card is still named, with its memory.
    EXPECT_EQ(without.gpu, "NVIDIA GeForce RTX 4070 Ti");
    EXPECT_EQ(without.vram, 16376 * MiB);
    EXPECT_EQ(without.os, "linux");
}

TEST(ProbeLinux, AmdApuWithSmallCarveOutIsUnified) {
    const auto info = probe_fixture("linux-amd-apu", Platform::Linux);
    ASSERT_TRUE(info.gpu);
    // card0-eDP-1 and renderD128 hold an 8 GiB card each and must not count.
    EXPECT_EQ(*info.gpu, (GpuInfo{"AMD Radeon Graphics", 0, 0, 1, GpuVendor::Amd}));
    EXPECT_TRUE(info.unified_memory);
    EXPECT_EQ(info.os_version, "Fedora Linux 41");
    const auto view = HardwareView::from_probe(info, std::nullopt);
    EXPECT_EQ(view.usable_ram, 10 * GiB);  // min(15 − 3, ⌊15 × ⅔⌋) GiB
    EXPECT_EQ(view.vram, std::nullopt);
    EXPECT_EQ(view.npu, "AMD Ryzen AI NPU");
}

TEST(ProbeLinux, SeveralCardsAndTheNpuNamingTheChip) {
    const auto info = probe_fixture("linux-multi", Platform::Linux);
    ASSERT_TRUE(info.gpu);
    // AMD: 2 × 16 GiB, free 15 GiB + 0 (used above total); Intel: 16 GiB, 15 GiB
    // free from lmem. Equal free memory: the larger total wins.
    EXPECT_EQ(*info.gpu, (GpuInfo{"AMD GPU", 32 * GiB, 15 * GiB, 2, GpuVendor::Amd}));
    EXPECT_EQ(info.available_memory, 1'536'000u);
    EXPECT_EQ(info.chip, "AMD Ryzen AI NPU");
    EXPECT_EQ(info.os_version, std::nullopt);
    EXPECT_EQ(info.cores, 1u);
    const auto json = to_json(HardwareView::from_probe(info, std::nullopt));
    EXPECT_EQ(json["gpuCount"], 2);
    EXPECT_EQ(json["npu"], "AMD Ryzen AI NPU");
    EXPECT_TRUE(json["osVersion"].is_null());
    EXPECT_TRUE(json["freeDisk"].is_null());
}

TEST(ProbeLinux, GarbledTextLeavesFieldsEmpty) {
    const auto info = probe_fixture("linux-garbled", Platform::Linux);
    EXPECT_EQ(info.total_memory, UINT64_MAX);  // MemTotal × 1024 saturates
    EXPECT_EQ(info.available_memory, 5120u);
    EXPECT_EQ(info.gpu, std::nullopt);
    EXPECT_EQ(info.chip, std::nullopt);
    EXPECT_EQ(info.os_version, std::nullopt);
    const auto view = HardwareView::from_probe(info, std::nullopt);
    EXPECT_EQ(view.usable_ram, UINT64_MAX - 4 * GiB);
}

TEST(ProbeOtherPlatforms, RecordedTextGivesThePartsFigures) {
    const auto small = probe_fixture("macos-8g", Platform::MacOs);
    EXPECT_EQ(small.available_memory, 5000u * 16384);
    EXPECT_EQ(small.gpu, (GpuInfo{"Apple M2", 0, 0, 1, GpuVendor::Apple}));
    EXPECT_EQ(small.os_version, "macOS 14.5");
    const auto small_view = HardwareView::from_probe(small, std::nullopt);
    EXPECT_EQ(small_view.usable_ram, 5'726'623'061u);
    EXPECT_EQ(small_view.free_ram, 5'726'623'061u);
    EXPECT_EQ(small_view.npu, "Apple Neural Engine");
    EXPECT_EQ(small_view.os, "macos");

    const auto large = probe_fixture("macos-64g", Platform::MacOs);
    EXPECT_EQ(large.available_memory, 32 * GiB);  // no vm_stat: half the total
    EXPECT_EQ(HardwareView::from_probe(large, std::nullopt).usable_ram, 51'539'607'552u);

    const auto phone = probe_fixture("android-pixel", Platform::Android);
    EXPECT_EQ(phone.chip, "Google Pixel 8");
    EXPECT_EQ(phone.os_version, "Android 14 (API 34)");
    EXPECT_EQ(phone.memory_budget, 7864320ull * 1024 / 2);
    EXPECT_EQ(phone.available_memory, 2'310'000ull * 1024);
    const auto phone_view = HardwareView::from_probe(phone, std::nullopt);
    EXPECT_EQ(phone_view.usable_ram, *phone.memory_budget);
    EXPECT_FALSE(phone_view.supports_storage_streaming);
}

TEST(ProbeOtherPlatforms, FailuresNameWhatCouldNotBeRead) {
    struct Case {
        const char* fixture;
        Platform platform;
        const char* text;
    };
    const Case cases[] = {
        {"android-bad", Platform::Android, "/proc/meminfo has no MemTotal"},
        {"android-bad", Platform::Linux, "/proc/meminfo has no MemTotal"},
        {"macos-8g", Platform::Linux, "/proc/meminfo"},
        {"linux-nvidia", Platform::MacOs, "sysctl hw.memsize"},
        {"macos-8g", Platform::Ios, "os_proc_available_memory"},
        {"linux-nvidia", Platform::Ios, "hw.memsize"},
        {"linux-nvidia", Platform::Windows, "GlobalMemoryStatusEx"},
    };
    for (const auto& c : cases) {
        auto host = recorded(c.fixture);
        auto info = probe_with(host, c.platform);
        ASSERT_FALSE(info) << c.fixture;
        EXPECT_EQ(info.error(), (ProbeError{ProbeError::Kind::Missing, c.text})) << c.fixture;
    }
    auto host = recorded("linux-nvidia");
    auto odd = probe_with(host, static_cast<Platform>(9));
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().kind, ProbeError::Kind::Unsupported);
}

TEST(HardwareViewJson, KeysInOrderWithNullsAndLeftOutKeys) {
    HardwareInfo info;
    info.total_memory = 16 * GiB;
    info.available_memory = 3 * GiB;
    info.cores = 4;
    const auto json = to_json(HardwareView::from_probe(info, std::nullopt));
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"totalRam", "freeRam", "usableRam", "unifiedMemory", "gpu", "vram",
                                              "cores", "os", "chip", "osVersion", "freeDisk",
                                              "supportsStorageStreaming"}));
    EXPECT_EQ(json["usableRam"], 13 * GiB);
    EXPECT_TRUE(json["gpu"].is_null());
    EXPECT_EQ(json["supportsStorageStreaming"], true);
}

// --- The live machine ------------------------------------------------------------------

std::string slurp(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ProbeThisMachine, MatchesItsOwnFiles) {
    RealHost host;
    auto info = probe_with(host, Platform::Linux);
    ASSERT_TRUE(info) << info.error().text();
    const auto meminfo = parse_meminfo(slurp("/proc/meminfo"));
    ASSERT_TRUE(meminfo);
    EXPECT_EQ(info->total_memory, meminfo->total);
    EXPECT_LE(info->available_memory, info->total_memory);
    EXPECT_EQ(info->cores, static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(info->os_version, parse_os_release(slurp("/etc/os-release")));
    EXPECT_EQ(info->chip, parse_proc_cpuinfo_model(slurp("/proc/cpuinfo")));
    EXPECT_EQ(HardwareView::from_probe(*info, std::nullopt).os, "linux");
}

TEST(RealHostRun, OnlyACompleteSuccessfulUtf8Run) {
    RealHost host;
    EXPECT_EQ(host.run("printf", {"%s", " keep spaces \n"}), " keep spaces \n");
    EXPECT_EQ(host.run("false", {}), std::nullopt);
    EXPECT_EQ(host.run("printf", {"\\377"}), std::nullopt);
    EXPECT_EQ(host.run("tolvar-no-such-program", {}), std::nullopt);
    // The runner's 5 s limit ends a program that hangs.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host.run("sleep", {"30"}), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(host.read_file("/nonexistent/file"), std::nullopt);
    EXPECT_TRUE(host.list_dir("/nonexistent").empty());
    const auto names = host.list_dir("/proc/self");
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(std::find(names.begin(), names.end(), "status"), names.end());
}

}  // namespace
}  // namespace tolvar::models::hardware
