// The hardware text parsers and GPU pickers on recorded text: one table per
// function, each row a case that once went, or could go, wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/hardware.h"

namespace tolvar::models::hardware {
namespace {

using std::nullopt;
using std::optional;
using std::string;

TEST(Meminfo, ReadsTotalAndAvailableInBytes) {
    // The name is printed when a row fails, since the text itself spans several lines.
    struct Case {
        const char* name;
        const char* text;
        optional<MemInfo> expected;
    };
    const Case cases[] = {
        {"available given", "MemTotal:  1000 kB\nMemFree: 10 kB\nMemAvailable: 600 kB\n", MemInfo{1'024'000, 614'400}},
        {"free plus cached, no buffers", "MemTotal: 4000 kB\nMemFree: 1000 kB\nCached: 500 kB\n",
         MemInfo{4'096'000, 1'536'000}},
        {"free, buffers and cached; CRLF", "MemTotal: 4000 kB\r\nMemFree: 1 kB\r\nBuffers: 2 kB\r\nCached: 3 kB\r\n",
         MemInfo{4'096'000, 6'144}},
        {"available above total is cut", "MemTotal: 10 kB\nMemAvailable: 99 kB\n", MemInfo{10'240, 10'240}},
        {"no MemFree and no MemAvailable", "MemTotal: 4000 kB\nCached: 500 kB\n", nullopt},
        {"no MemTotal", "MemFree: 4000 kB\nMemAvailable: 500 kB\n", nullopt},
        {"unreadable line passed over", "MemTotal: many\nMemTotal: 8 kB\nMemAvailable: 4 kB\n", MemInfo{8'192, 4'096}},
        {"key must be followed by its colon", "MemTotalX: 8 kB\nMemTotal 8 kB\n", nullopt},
        {"overflowing kB saturate", "MemTotal: 18014398509481984 kB\nMemAvailable: 18014398509481984 kB\n",
         MemInfo{UINT64_MAX, UINT64_MAX}},
        {"a number past 2^64 does not read", "MemTotal: 18446744073709551616 kB\nMemAvailable: 1 kB\n", nullopt},
        {"empty", "", nullopt},
    };
    // Sizes are kB of 1024 bytes, so 1000 kB gives 1,024,000. Without MemAvailable the sum of
    // free, buffers and cached stands in: 1 + 2 + 3 = 6 kB, or 6,144 bytes. A missing Buffers or
    // Cached line adds nothing, but a missing MemFree leaves no answer. In the overflow row 2^54
    // kB × 1024 is 2^64, one past the largest value, so it saturates, while 2^64 itself cannot be
    // read as a number at all.
    for (const auto& c : cases) EXPECT_EQ(parse_meminfo(c.text), c.expected) << c.name;
}

TEST(Loadavg, SaturatedWhenTheMinutesRunQueueFillsEveryCpu) {
    // The expected value has three states: true, false, or empty when the text or the CPU count
    // allows no answer.
    struct Case {
        const char* text;
        std::uint32_t cpus;
        optional<bool> expected;
    };
    const Case cases[] = {
        {"40.12 35.00 20.00 41/900 12345\n", 15, true},
        {"7.00 6.50 6.00 3/800 999\n", 15, false},
        {"15.00 1.00 1.00 1/10 1\n", 15, true},   // exactly one job a CPU
        {"14.99 1.00 1.00 1/10 1\n", 15, false},
        {"0.00 0.00 0.00 1/10 1", 1, false},
        {"3.5", 2, true},
        {"", 8, nullopt},
        {"busy 1.00 1.00", 8, nullopt},
        {"-1.00 0 0", 8, nullopt},
        {"nan 0 0", 8, nullopt},
        {"1e309 0 0", 8, nullopt},
        {"1.00 0 0", 0, nullopt},
    };
    // Only the first figure, the one-minute load, is compared: 35.00 and 20.00 play no part in the
    // first row, and "3.5" by itself is enough. The load must reach the CPU count, so 15.00 on 15
    // CPUs is saturated and 14.99 is not. NaN compares false with everything and would pass for an
    // idle machine, so it is refused, as are negative and infinite loads and a count of zero CPUs.
    for (const auto& c : cases) EXPECT_EQ(saturated(c.text, c.cpus), c.expected) << c.text << " / " << c.cpus;
    // The machine running this test reads as one or the other.
    EXPECT_TRUE(this_machine_saturated().has_value());
}

TEST(VmStat, CountsFreeSpeculativePurgeableAndFileBackedPages) {
    // The page size is read from this line, not assumed; the rows that replace it show what
    // happens when it is missing or unreadable.
    const string header = "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n";
    struct Case {
        const char* name;
        string text;
        optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"trailing period ignored, inactive required not added",
         header + "Pages free:  4000.\nPages inactive:  999.\n", 65'536'000},
        {"all counters", header + "Pages free: 1.\nPages inactive: 5.\nPages speculative: 2.\nPages purgeable: 3.\n"
                                  "File-backed pages: 4.\n",
         10 * 16384},
        {"no page size", "Mach Virtual Memory Statistics:\nPages free: 1.\nPages inactive: 1.\n", nullopt},
        {"no inactive line", header + "Pages free: 4000.\n", nullopt},
        {"no free line", header + "Pages inactive: 4000.\n", nullopt},
        {"page size not a number", "(page size of many bytes)\nPages free: 1.\nPages inactive: 1.\n", nullopt},
        {"product overflows", "(page size of 18446744073709551615 bytes)\nPages free: 2.\nPages inactive: 1.\n",
         nullopt},
    };
    // 4000 free pages × 16,384 bytes = 65,536,000. In the row with all counters, 1 + 2 + 3 + 4 =
    // 10 pages are counted and the 5 inactive ones are left out. The inactive line must still be
    // there, or the text is refused. An overflowing product gives no answer here, unlike the
    // meminfo sizes, which saturate.
    for (const auto& c : cases) EXPECT_EQ(parse_vm_stat(c.text), c.expected) << c.name;
}

TEST(NvidiaSmi, SumsEveryCardUnderTheFirstName) {
    // The second card's name holds a comma and the text ends in a blank line; neither may upset
    // the columns or the count.
    auto two = parse_nvidia_smi("NVIDIA GeForce RTX 4090, 24564, 23000\nTesla, the second, 15360, 15000\n\n");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->name, "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(two->count, 2u);
    // The sum is 39,924 MiB, more than 32 bits can hold in bytes, so the arithmetic is done in 64
    // bits.
    EXPECT_EQ(two->total_bytes, (24564ull + 15360) * MiB);
    EXPECT_EQ(two->free_bytes, (23000ull + 15000) * MiB);
    EXPECT_EQ(two->vendor, GpuVendor::Nvidia);

    // Free memory above the total counts as the total.
    EXPECT_EQ(parse_nvidia_smi("A, 100, 200\n")->free_bytes, 100 * MiB);
    // One unreadable row discards the whole list: in the fifth text the first card is fine, but a
    // total without the second would be wrong. A number of 2^64 is refused, not cut down.
    for (const char* bad : {"A, N/A, 100\n", "A, 100\n", "", "  \n", "A, 100, 100\nB, 1, x\n",
                            "A, 18446744073709551616, 1\n"})
        EXPECT_EQ(parse_nvidia_smi(bad), nullopt) << bad;
    // A name that holds commas keeps them; the last two columns are numbers.
    EXPECT_EQ(parse_nvidia_smi("Tesla, the second, 1, 1")->name, "Tesla, the second");
}

TEST(OsRelease, PrefersThePrettyName) {
    struct Case {
        // An empty optional means that there is no text at all, which gives the same answer as an
        // empty text.
        optional<std::string_view> text;
        optional<string> expected;
    };
    const Case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=Debian\n", "Debian GNU/Linux 12 (bookworm)"},
        {"NAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\n", "Ubuntu 24.04"},
        {"  NAME = x\nNAME=Arch\n", "Arch"},
        {"PRETTY_NAME=\"\"\nNAME=Alpine\nVERSION_ID=3.20\n", "Alpine 3.20"},
        {"VERSION_ID=12\n", nullopt},
        {"", nullopt},
        {nullopt, nullopt},
    };
    // An empty PRETTY_NAME counts as missing, so the name and version are joined instead. A
    // version by itself names no system and gives nothing. The line with spaces round its key is
    // passed over, which lets the later NAME=Arch be found.
    for (const auto& c : cases) EXPECT_EQ(parse_os_release(c.text), c.expected) << c.text.value_or("(none)");
}

TEST(AndroidNames, VersionAndChip) {
    EXPECT_EQ(android_os_version("14", "34"), "Android 14 (API 34)");
    // The level must be a whole number: "34a" is dropped entirely, not shortened to 34, and the
    // version is kept without it.
    EXPECT_EQ(android_os_version("14", "34a"), "Android 14");
    // A blank version counts as missing, and the level is still shown.
    EXPECT_EQ(android_os_version(" ", "34"), "Android (API 34)");
    EXPECT_EQ(android_os_version(nullopt, nullopt), nullopt);

    EXPECT_EQ(android_chip("Google", "Pixel 8", nullopt, nullopt), "Google Pixel 8");
    // The model already begins with the maker's name, compared without regard to case, so the name
    // is not put in front a second time.
    EXPECT_EQ(android_chip("samsung", "SAMSUNG Exynos 2400", nullopt, nullopt), "SAMSUNG Exynos 2400");
    // Android writes "unknown" for a property that is not set, so the word is treated as missing.
    EXPECT_EQ(android_chip("unknown", "SM8650", nullopt, nullopt), "SM8650");
    // A maker without a model does not name a chip, so "Google" is not used. The third argument is
    // unknown, which leaves the fourth.
    EXPECT_EQ(android_chip("Google", nullopt, "unknown", "tensor"), "tensor");
    // The blanks round "unknown" are trimmed before the comparison. With both fallbacks present
    // the third argument comes before the fourth.
    EXPECT_EQ(android_chip(nullopt, " unknown ", "pineapple", "qcom"), "pineapple");
    EXPECT_EQ(android_chip(nullopt, nullopt, nullopt, nullopt), nullopt);
}

TEST(MacosAndCpuinfo, Names) {
    EXPECT_EQ(macos_os_version(" 15.1\n"), "macOS 15.1");
    // Blank text gives nothing, not a bare "macOS" with no version.
    EXPECT_EQ(macos_os_version("  "), nullopt);
    EXPECT_EQ(macos_os_version(nullopt), nullopt);

    // The line is repeated for each processor, so the first one with a value is the answer.
    EXPECT_EQ(parse_proc_cpuinfo_model("processor\t: 0\nmodel name\t: AMD EPYC 7B13\nmodel name\t: other\n"),
              "AMD EPYC 7B13");
    // An empty value does not end the search; the next line with the key is tried.
    EXPECT_EQ(parse_proc_cpuinfo_model("model name\t:   \nmodel name : second\n"), "second");
    // The key has to match in full: "model names" merely begins with it.
    EXPECT_EQ(parse_proc_cpuinfo_model("model names : x\nCPU part\t: 0xd0c\n"), nullopt);
}

TEST(CpuFeatures, BitsNeedTheirOperatingSystemState) {
    using V = std::vector<string>;
    // edx bit 26 and ecx bit 28 (avx), but xcr0 lacks bit 2: sse2 only.
    EXPECT_EQ(parse_cpu_features("cpuid1edx=0x4000000 cpuid1ecx=0x10000000 xcr0=2"), V{"sse2"});
    // Values are hexadecimal with or without their prefix, and even a doubled prefix reads. The
    // value 6 sets bits 1 and 2 of xcr0, so the system saves the AVX registers and avx may be
    // listed.
    EXPECT_EQ(parse_cpu_features("cpuid1edx=4000000 cpuid1ecx=0x0x10000000 xcr0=6"), (V{"sse2", "avx"}));
    // 0x10020 has bits 5 and 16 set, for avx2 and avx512f. 0xe6 adds bits 5 to 7, the AVX-512
    // state, to bits 1 and 2. avx is absent because its own bit in ecx is zero: one feature is not
    // inferred from another.
    EXPECT_EQ(parse_cpu_features("cpuid1edx=0 cpuid1ecx=0 cpuid7ebx=0x10020 xcr0=0xe6"), (V{"avx2", "avx512f"}));
    // The same processor bits, but the system does not save the AVX-512 state, so avx512f goes and
    // avx2 stays.
    EXPECT_EQ(parse_cpu_features("cpuid1edx=0 cpuid1ecx=0 cpuid7ebx=0x10020 xcr0=0x6"), V{"avx2"});
    // The sse2 bit is set, yet the list is empty: without the ecx word the reading is incomplete
    // and nothing is taken from it.
    EXPECT_EQ(parse_cpu_features("cpuid1edx=0x4000000"), V{});
    EXPECT_EQ(parse_cpu_features(nullopt), V{});
}

TEST(DetectNpu, RulesInOrder) {
    // The GPUs carry no memory sizes, since the rules go by vendor and name.
    const GpuInfo apple{"Apple M3", 0, 0, 1, GpuVendor::Apple};
    const GpuInfo adreno{"Adreno X1-85", 0, 0, 1, GpuVendor::Qualcomm};
    const GpuInfo radeon{"AMD Radeon 890M", 0, 0, 1, GpuVendor::Amd};
    struct Case {
        optional<std::string_view> chip;
        optional<GpuInfo> gpu;
        optional<string> expected;
    };
    const Case cases[] = {
        {"Apple M3", nullopt, nullopt},
        {nullopt, apple, "Apple Neural Engine"},
        {nullopt, adreno, "Qualcomm Hexagon NPU"},
        {"Qualcomm Technologies SM8650", nullopt, "Qualcomm Hexagon NPU"},
        {"Google Tensor G3", nullopt, "Google Tensor TPU"},
        {"Intel(R) Core(TM) Ultra 7 155H", nullopt, "Intel AI Boost NPU"},
        {"AMD Ryzen 9 7940HS", nullopt, "AMD Ryzen AI NPU"},
        {"AMD Ryzen AI 9 HX 370", radeon, "AMD Ryzen AI NPU"},
        {"Some CPU", radeon, "AMD Ryzen AI NPU"},
        {"MediaTek Dimensity 9300", nullopt, "MediaTek APU"},
        {"Samsung Exynos 2400", nullopt, "Samsung NPU"},
        {"Intel(R) Core(TM) i7-13700K", nullopt, nullopt},
    };
    // Either the chip or the GPU can settle the answer. "Apple M3" as a chip name alone finds
    // nothing, while a GPU from Apple does. The Radeon 890M is enough beside an unnamed CPU, and a
    // Ryzen 9 7940HS is enough without a GPU. Among Intel chips the Core Ultra is listed and the
    // i7-13700K is not.
    for (const auto& c : cases) EXPECT_EQ(detect_npu(c.chip, c.gpu), c.expected) << c.chip.value_or("(none)");
}

TEST(GpuPickers, StrongestAndVulkanGroups) {
    // Both cards have the same sizes, so the vendor is all that can decide between them.
    const GpuInfo amd{"AMD", 8 * GiB, 4 * GiB, 1, GpuVendor::Amd};
    const GpuInfo nvidia{"NVIDIA", 8 * GiB, 4 * GiB, 1, GpuVendor::Nvidia};
    EXPECT_EQ(pick_strongest_discrete_gpu({amd, nvidia})->vendor, GpuVendor::Nvidia);
    // The order is swapped to show that NVIDIA wins the tie by vendor and not by its place in the
    // list.
    EXPECT_EQ(pick_strongest_discrete_gpu({nvidia, amd})->vendor, GpuVendor::Nvidia);
    GpuInfo later = nvidia;
    later.name = "later";
    // Two cards equal in sizes and vendor: the later one is taken.
    EXPECT_EQ(pick_strongest_discrete_gpu({nvidia, later})->name, "later");
    GpuInfo more_free = amd;
    more_free.free_bytes += 1;
    // A single byte more of free memory outweighs the vendor, which decides only between equal
    // sizes.
    EXPECT_EQ(pick_strongest_discrete_gpu({nvidia, more_free})->name, "AMD");
    GpuInfo bigger = amd;
    bigger.total_bytes += 1;
    // The same holds for the total when the free memory is equal.
    EXPECT_EQ(pick_strongest_discrete_gpu({nvidia, bigger})->name, "AMD");
    EXPECT_EQ(pick_strongest_discrete_gpu({}), nullopt);

    const std::vector<VulkanDevice> devices = {
        {{"Arc small", 4 * GiB, 2 * GiB, 1, GpuVendor::Intel}, 0, false},
        {{"iGPU A", 0, 0, 1, GpuVendor::Amd}, 2 * GiB, true},
        {{"Radeon", 16 * GiB, 8 * GiB, 1, GpuVendor::Amd}, 0, false},
        {{"Arc big", 8 * GiB, UINT64_MAX, 1, GpuVendor::Intel}, 0, false},
        {{"iGPU B", 0, 0, 1, GpuVendor::Intel}, 2 * GiB, true},
    };
    const auto groups = aggregate_vulkan_discrete_gpus(devices);
    // Five devices become two groups: the integrated ones are left out and the rest are joined by
    // vendor.
    ASSERT_EQ(groups.size(), 2u);
    // The two Arc cards add up to 4 + 8 = 12 GiB under the name of the larger, though the smaller
    // comes first. Their free memory, 2 GiB plus the largest 64-bit value, saturates instead of
    // wrapping.
    EXPECT_EQ(groups[0], (GpuInfo{"Arc big", 12 * GiB, UINT64_MAX, 2, GpuVendor::Intel}));
    EXPECT_EQ(groups[1], (GpuInfo{"Radeon", 16 * GiB, 8 * GiB, 1, GpuVendor::Amd}));
    // Both integrated GPUs have 2 GiB, so the tie goes to the later one, as it does for discrete
    // cards.
    EXPECT_EQ(best_vulkan_integrated_gpu(devices)->name, "iGPU B");
    EXPECT_EQ(best_vulkan_integrated_gpu({}), nullopt);
}

}  // namespace
}  // namespace tolvar::models::hardware
