// The hardware probe: what this machine offers a language model (memory,
// whether CPU and GPU share it, the GPU, the chip, the NPU, cores and the
// system version), learnt only from system programs and text files, and the
// pure parsers and GPU pickers that turn their text into values.
//
// Rule: the probe touches the system only through `Host`, so every branch runs
// on recorded text; text it does not understand leaves its field empty (sums
// saturate, overflowing numbers do not read), and only unreadable total
// memory fails.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"

namespace tolvar::models::hardware {

inline constexpr std::uint64_t GiB = 1'073'741'824;
inline constexpr std::uint64_t MiB = 1'048'576;

// Whether the engine can place layers on a GPU. This build's engine runs on
// the CPU only, so a discrete GPU is named but not counted on.
inline constexpr bool gpu_offload_available = false;

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

enum class Platform : std::uint8_t { Linux, Android, MacOs, Ios, Windows };
// The platform this build runs on.
inline constexpr Platform this_platform = Platform::Linux;
// "linux", "android", "macos", "ios", "windows".
std::string_view platform_word(Platform platform);

enum class GpuVendor : std::uint8_t { Nvidia, Amd, Intel, Apple, Qualcomm };
// Breaks ties between GPU records: Nvidia 5, Amd 4, Intel 3, Qualcomm 2, Apple 1.
int strength_rank(GpuVendor vendor);

struct GpuInfo {
    std::string name;
    std::uint64_t total_bytes = 0;  // 0: not known
    std::uint64_t free_bytes = 0;   // 0: not known
    std::uint32_t count = 1;
    GpuVendor vendor = GpuVendor::Nvidia;
    friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

struct VulkanDevice {
    GpuInfo gpu;
    std::uint64_t heap_bytes = 0;
    bool integrated = false;
};

struct HardwareInfo {
    std::optional<std::uint64_t> memory_budget;  // per-process limit; Android only
    std::vector<std::string> cpu_features;
    std::optional<GpuInfo> gpu;
    std::optional<std::string> chip;
    std::optional<std::string> os_version;
    std::uint64_t total_memory = 0;
    std::uint64_t available_memory = 0;  // never above total_memory
    std::uint32_t cores = 1;
    bool unified_memory = false;
    Platform platform = this_platform;  // which branch of the probe filled this
    friend bool operator==(const HardwareInfo&, const HardwareInfo&) = default;
};

// A GPU record of known memory that is not Apple's.
bool has_known_gpu(const HardwareInfo& info);
// A GPU of its own memory beside the system's: a known GPU, memory not unified.
bool has_discrete_gpu(const HardwareInfo& info);

struct ProbeError {
    enum class Kind : std::uint8_t { Missing, Unsupported };
    Kind kind = Kind::Missing;
    std::string what;  // Missing: the file, command or facility that failed
    std::string text() const;
    friend bool operator==(const ProbeError&, const ProbeError&) = default;
};

// The probe's only access to the system.
class Host {
public:
    virtual ~Host() = default;
    // Standard output of a complete, status-0, UTF-8 run; nothing otherwise.
    virtual std::optional<std::string> run(std::string_view program, const std::vector<std::string>& args) = 0;
    // Entry names sorted by bytes, non-UTF-8 names skipped; empty when unreadable.
    virtual std::vector<std::string> list_dir(std::string_view path) = 0;
    // Online logical CPUs; 1 when the system cannot tell.
    virtual std::uint32_t cpu_cores() = 0;
    // The whole file when it reads and is UTF-8.
    virtual std::optional<std::string> read_file(std::string_view path) = 0;
};

// The live machine. `run` works on a worker thread with a 5 s limit and waits
// for it at most 8 s; a program that is not on PATH costs no fork.
class RealHost final : public Host {
public:
    std::optional<std::string> run(std::string_view program, const std::vector<std::string>& args) override;
    std::vector<std::string> list_dir(std::string_view path) override;
    std::uint32_t cpu_cores() override;
    std::optional<std::string> read_file(std::string_view path) override;
};

// Another machine's recorded text in a folder: its files under their own
// paths ("proc/meminfo"), a program's output in "run/{program} {arg} …" (no
// file: the program gave nothing) and the CPU count in "cores".
class RecordedHost final : public Host {
public:
    explicit RecordedHost(std::filesystem::path root) : root_(std::move(root)) {}
    std::optional<std::string> run(std::string_view program, const std::vector<std::string>& args) override;
    std::vector<std::string> list_dir(std::string_view path) override;
    std::uint32_t cpu_cores() override;
    std::optional<std::string> read_file(std::string_view path) override;

private:
    std::string under_root(std::string_view path) const;
    std::filesystem::path root_;
    RealHost files_;
};

// "linux", "android", "macos", "ios" or "windows".
std::optional<Platform> platform_from(std::string_view word);

std::expected<HardwareInfo, ProbeError> probe_with(Host& host, Platform platform);
// `probe_with(RealHost, this_platform)`, keeping only a success.
std::optional<HardwareInfo> probe_this_machine();

// Whether other work already keeps every CPU busy: the first figure of
// /proc/loadavg (runnable tasks, averaged over a minute) against the CPUs
// online. A speed measured then tells how busy the machine was that minute,
// not what it can do. None when the text does not read.
std::optional<bool> saturated(std::string_view loadavg, std::uint32_t cpus);
std::optional<bool> this_machine_saturated();

std::optional<std::uint64_t> read_sysfs_u64(Host& host, std::string_view folder, std::string_view attribute);

// --- Text parsers ---------------------------------------------------------------------

struct MemInfo {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    friend bool operator==(const MemInfo&, const MemInfo&) = default;
};

std::optional<MemInfo> parse_meminfo(std::string_view text);
std::optional<std::uint64_t> parse_vm_stat(std::string_view text);
std::optional<std::string> macos_os_version(std::optional<std::string_view> text);
std::optional<GpuInfo> parse_nvidia_smi(std::string_view text);
std::optional<std::string> parse_os_release(std::optional<std::string_view> text);
std::optional<std::string> android_os_version(std::optional<std::string_view> release,
                                              std::optional<std::string_view> sdk);
std::optional<std::string> android_chip(std::optional<std::string_view> manufacturer,
                                        std::optional<std::string_view> model,
                                        std::optional<std::string_view> platform,
                                        std::optional<std::string_view> hardware);
std::vector<std::string> parse_cpu_features(std::optional<std::string_view> text);
std::optional<std::string> parse_proc_cpuinfo_model(std::string_view text);
std::optional<std::string> detect_npu(std::optional<std::string_view> chip, const std::optional<GpuInfo>& gpu);

// --- GPU pickers ----------------------------------------------------------------------

std::optional<GpuInfo> pick_strongest_discrete_gpu(const std::vector<GpuInfo>& candidates);
std::vector<GpuInfo> aggregate_vulkan_discrete_gpus(const std::vector<VulkanDevice>& devices);
std::optional<GpuInfo> best_vulkan_integrated_gpu(const std::vector<VulkanDevice>& devices);

// --- The front end's view -------------------------------------------------------------

// What is kept back for the system and other apps: 2 GiB up to 8 GiB of
// memory, 3 GiB up to 16 GiB, else 4 GiB.
std::uint64_t memory_reserve(std::uint64_t total);
// The share of unified memory a GPU may address: two thirds up to 36 GiB,
// else three quarters, cut toward zero.
std::uint64_t unified_cap(std::uint64_t total);

// Memory a model may use: the per-process budget when there is one, else the
// total less the reserve, capped on unified memory and, with offload, widened
// by a discrete GPU's free memory less 512 MiB.
std::uint64_t usable_memory(const HardwareInfo& info, bool gpu_offload = gpu_offload_available);

struct HardwareView {
    std::uint64_t total_ram = 0;
    std::uint64_t free_ram = 0;  // the usable memory, not the momentary free memory
    std::uint64_t usable_ram = 0;
    bool unified_memory = false;
    std::optional<std::string> gpu;
    std::optional<std::uint64_t> vram;
    std::optional<std::uint32_t> gpu_count;  // key left out when absent
    std::optional<std::string> npu;          // key left out when absent
    std::uint32_t cores = 0;
    std::string os;
    std::optional<std::string> chip;
    std::optional<std::string> os_version;
    std::optional<std::uint64_t> free_disk;
    bool supports_storage_streaming = false;

    static HardwareView from_probe(const HardwareInfo& info, std::optional<std::uint64_t> free_disk,
                                   bool gpu_offload = gpu_offload_available);
    friend bool operator==(const HardwareView&, const HardwareView&) = default;
};

// camelCase keys in the front end's order; absent values null, except
// gpuCount and npu, which are left out.
json::Value to_json(const HardwareView& view);

}  // namespace tolvar::models::hardware
