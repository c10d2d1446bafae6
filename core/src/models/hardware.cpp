/*
 * Finds out what memory, GPU, chip, cores and OS a machine has and condenses that into a view that
 * can be written as JSON. probe_with picks a branch by platform; a branch collects raw text
 * through a Host, which either asks the live machine or replays recorded files, and passes it to
 * parsers that work on text alone. Without a memory total a probe fails, while a missing chip or
 * OS version just stays empty. HardwareView::from_probe then works out usable memory and the NPU
 * name from the finished HardwareInfo, and to_json writes the result. The load check for a busy
 * machine stands apart from this path.
 */
#include "models/hardware.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "ascii.h"
#include "inference/subprocess.h"
#include "models/text.h"
#include "utf8.h"

namespace tolvar::models::hardware {
namespace {

using text::contains;
using text::lower;

using std::uint64_t;

// Subtraction that stops at zero. The operands are unsigned, so 4 GiB total less 5 GiB used would
// otherwise wrap to a huge figure instead of giving 0.
uint64_t sub_floor(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Trims before parsing because command output and sysfs attributes usually end in a line feed.
std::optional<uint64_t> number(std::string_view text) { return ascii::parse_unsigned(ascii::trim(text)); }

// Lines split at line feeds, a carriage return before the feed dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which has to outlive them.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The test is <= so that empty text still yields one empty line, and "a\n" yields "a" and "".
    // The result therefore always has a front element, which parse_vm_stat relies on.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == text.size()) break;
        start = end + 1;
    }
    return lines;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the given text, empty when no word is left. parse_cpu_features uses its data
// pointer to work out how far to advance, so it must not become a copy.
std::string_view first_word(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && is_space(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !is_space(text[end])) ++end;
    return text.substr(at, end - at);
}

// Folds absent and blank text into one nullopt, so callers need a single check before building a
// display string.
std::optional<std::string> some_trimmed(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto t = ascii::trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Follows the usual shell lookup: a name with a slash is taken as a path and skips PATH, other
// names are tried in each PATH entry in order.
bool executable_on_path(std::string_view program) {
    auto usable = [](const std::string& path) {
        struct stat st {};
        // The regular-file test is needed because directories commonly pass X_OK too.
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (program.empty()) return false;
    if (program.find('/') != std::string_view::npos) return usable(std::string(program));
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = rest.find(':');
        // At the last entry colon is npos, so substr takes all that remains and the loop ends
        // after this attempt.
        auto dir = rest.substr(0, colon);
        // An empty PATH entry means the current directory: "/a::/b" is searched as /a, then .,
        // then /b.
        if (usable(std::string(dir.empty() ? "." : dir) + "/" + std::string(program))) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

// --- The branches ----------------------------------------------------------------------

std::expected<MemInfo, ProbeError> linux_memory(Host& host) {
    // Shared by the Linux and Android branches. Either failure here ends the whole probe, as
    // neither branch can size anything without these figures.
    auto text = host.read_file("/proc/meminfo");
    if (!text) return std::unexpected(ProbeError{ProbeError::Kind::Missing, "/proc/meminfo"});
    auto memory = parse_meminfo(*text);
    if (!memory) return std::unexpected(ProbeError{ProbeError::Kind::Missing, "/proc/meminfo has no MemTotal"});
    return *memory;
}

// A program that gave no answer and one that printed only blanks both come back as nullopt.
std::optional<std::string> trimmed_run(Host& host, std::string_view program, std::vector<std::string> args) {
    auto out = host.run(program, args);
    if (!out) return std::nullopt;
    return some_trimmed(std::string_view(*out));
}

std::expected<HardwareInfo, ProbeError> probe_macos(Host& host) {
    HardwareInfo info;
    info.platform = Platform::MacOs;
    // The total is the one figure this branch can't do without; whatever fails after it has a
    // fallback or leaves its field empty.
    auto total = host.run("sysctl", {"-n", "hw.memsize"});
    auto total_number = total ? number(*total) : std::nullopt;
    if (!total_number) return std::unexpected(ProbeError{ProbeError::Kind::Missing, "sysctl hw.memsize"});
    info.total_memory = *total_number;
    auto vm = host.run("vm_stat", {});
    auto available = vm ? parse_vm_stat(*vm) : std::nullopt;
    // The page counters are an estimate and may exceed the total, hence the clamp. With no usable
    // vm_stat output half the total is assumed, so 16 GiB gives 8 GiB.
    info.available_memory = available ? std::min(info.total_memory, *available) : info.total_memory / 2;
    auto arm = host.run("sysctl", {"-n", "hw.optional.arm64"});
    // A failed query and any answer other than 1 both mean no Apple silicon, and then neither
    // unified memory nor a GPU is recorded.
    const bool apple_silicon = arm && ascii::trim(*arm) == "1";
    info.unified_memory = apple_silicon;
    info.chip = trimmed_run(host, "sysctl", {"-n", "machdep.cpu.brand_string"});
    // The zero byte figures mark the GPU's memory as not separate. usable_memory then limits by
    // the unified share of system memory and not by a GPU size.
    if (apple_silicon) info.gpu = GpuInfo{info.chip.value_or("Apple GPU"), 0, 0, 1, GpuVendor::Apple};
    info.cores = host.cpu_cores();
    auto version = host.run("sysctl", {"-n", "kern.osproductversion"});
    info.os_version = macos_os_version(version ? std::optional<std::string_view>(*version) : std::nullopt);
    return info;
}

std::expected<HardwareInfo, ProbeError> probe_android(Host& host) {
    HardwareInfo info;
    info.platform = Platform::Android;
    auto memory = linux_memory(host);
    if (!memory) return std::unexpected(memory.error());
    info.total_memory = memory->total;
    info.available_memory = memory->available;
    info.cores = host.cpu_cores();
    // Each property costs its own getprop run. The results stay in named locals because
    // android_chip and android_os_version receive views of them.
    auto prop = [&](std::string name) { return trimmed_run(host, "getprop", {std::move(name)}); };
    auto manufacturer = prop("ro.soc.manufacturer");
    auto model = prop("ro.soc.model");
    auto platform = prop("ro.board.platform");
    auto hardware = prop("ro.hardware");
    info.chip = android_chip(manufacturer, model, platform, hardware);
    auto release = prop("ro.build.version.release");
    auto sdk = prop("ro.build.version.sdk");
    info.os_version = android_os_version(release, sdk);
    // The smaller of half the total and the total less 1 GiB. 8 GiB gives min(4, 7) = 4 GiB; 1.5
    // GiB gives min(0.75, 0.5) = 0.5 GiB, and at 1 GiB or less it is 0. Setting it makes
    // usable_memory skip its other rules and turns storage streaming off in the view.
    info.memory_budget = std::min(info.total_memory / 2, sub_floor(info.total_memory, GiB));
    // With no register text the parser returns an empty list.
    info.cpu_features = parse_cpu_features(std::nullopt);
    return info;
}

// Running sums over one vendor's qualifying cards. A count of zero means the vendor has none and
// must not become a candidate.
struct CardSums {
    uint64_t total = 0;
    uint64_t free = 0;
    std::uint32_t count = 0;
};

// NVIDIA figures come from nvidia-smi, AMD and Intel figures from sysfs. Each vendor is added up
// into one record before the strongest is chosen.
std::expected<HardwareInfo, ProbeError> probe_linux(Host& host) {
    HardwareInfo info;
    info.platform = Platform::Linux;
    auto memory = linux_memory(host);
    if (!memory) return std::unexpected(memory.error());
    info.total_memory = memory->total;
    info.available_memory = memory->available;

    std::optional<GpuInfo> nvidia;
    // If the tool is absent, fails or prints something unparsable, nvidia stays empty and the
    // probe goes on. The units are dropped by the query, and parse_nvidia_smi reads the bare
    // numbers as MiB.
    if (auto smi = host.run("nvidia-smi", {"--query-gpu=name,memory.total,memory.free", "--format=csv,noheader,nounits"}))
        nvidia = parse_nvidia_smi(*smi);

    CardSums amd, intel;
    std::optional<GpuInfo> integrated_amd;
    std::optional<uint64_t> largest_gtt;
    for (const auto& name : host.list_dir("/sys/class/drm")) {
        // Keeps device nodes such as card0 and drops connectors such as card0-HDMI-A-1, which
        // belong to a card already listed and would count it again.
        if (name.size() < 4 || !name.starts_with("card") || name.find('-') != std::string::npos) continue;
        const std::string device = "/sys/class/drm/" + name + "/device";
        auto vendor_text = host.read_file(device + "/vendor");
        if (!vendor_text) continue;
        const auto vendor = ascii::trim(*vendor_text);
        if (vendor == "0x1002") {
            auto total = read_sysfs_u64(host, device, "mem_info_vram_total");
            auto used = read_sysfs_u64(host, device, "mem_info_vram_used");
            // At least 2 GiB of VRAM with a known used figure makes an AMD card discrete.
            // Otherwise it may still be integrated: 512 MiB of VRAM with 16 GiB of GTT fails this
            // test and passes the next, which asks for 4 GiB.
            if (total && *total >= 2 * GiB && used) {
                amd.total = saturating_add(amd.total, *total);
                amd.free = saturating_add(amd.free, sub_floor(*total, *used));
                ++amd.count;
            } else if (auto gtt = read_sysfs_u64(host, device, "mem_info_gtt_total");
                       gtt && *gtt >= 4 * GiB && (!largest_gtt || *gtt > *largest_gtt)) {
                largest_gtt = gtt;
                // Its byte counts stay zero because it works out of system memory, so
                // has_known_gpu is false for it and only the unified cap limits usable memory.
                integrated_amd = GpuInfo{"AMD Radeon Graphics", 0, 0, 1, GpuVendor::Amd};
            }
        } else if (vendor == "0x8086") {
            auto total = read_sysfs_u64(host, device, "mem_info_vram_total");
            // The total may be under either of two attribute names. A card with neither, or with
            // less than 2 GiB, is skipped altogether.
            if (!total) total = read_sysfs_u64(host, device, "lmem_total_bytes");
            if (!total || *total < 2 * GiB) continue;
            std::optional<uint64_t> free;
            if (auto used = read_sysfs_u64(host, device, "mem_info_vram_used")) free = sub_floor(*total, *used);
            else free = read_sysfs_u64(host, device, "lmem_avail_bytes");
            intel.total = saturating_add(intel.total, *total);
            // A card whose free memory is unknown still counts towards the total and the count but
            // adds nothing free, which ranks it low in the later choice. The clamp keeps free from
            // exceeding the card's total.
            if (free) intel.free = saturating_add(intel.free, std::min(*total, *free));
            ++intel.count;
        }
    }

    // The probe has no Vulkan enumeration: both helpers see an empty list.
    const std::vector<VulkanDevice> vulkan;
    std::vector<GpuInfo> candidates;
    if (nvidia) candidates.push_back(*nvidia);
    if (amd.count > 0) candidates.push_back({"AMD GPU", amd.total, amd.free, amd.count, GpuVendor::Amd});
    if (intel.count > 0) candidates.push_back({"Intel Arc GPU", intel.total, intel.free, intel.count, GpuVendor::Intel});
    for (auto& record : aggregate_vulkan_discrete_gpus(vulkan)) {
        if (record.vendor == GpuVendor::Nvidia && nvidia) continue;
        if (record.vendor == GpuVendor::Amd && amd.count > 0) continue;
        if (record.vendor == GpuVendor::Intel && intel.count > 0) continue;
        candidates.push_back(std::move(record));
    }
    // A discrete card wins over an integrated one whatever their sizes. Unified memory is set only
    // when an integrated GPU is chosen, because that flag moves usable_memory to the shared-memory
    // rule.
    if (auto strongest = pick_strongest_discrete_gpu(candidates)) {
        info.gpu = std::move(strongest);
    } else if (auto integrated = best_vulkan_integrated_gpu(vulkan)) {
        info.gpu = std::move(integrated);
        info.unified_memory = true;
    } else if (integrated_amd) {
        info.gpu = std::move(integrated_amd);
        info.unified_memory = true;
    }

    if (auto cpuinfo = host.read_file("/proc/cpuinfo")) info.chip = parse_proc_cpuinfo_model(*cpuinfo);
    // Without a CPU model name, the accelerator's vendor supplies the chip text. These strings
    // have to keep "ryzen ai" and "intel ai boost" in them, as detect_npu later searches for those
    // words.
    if (!info.chip) {
        for (const auto& name : host.list_dir("/sys/class/accel")) {
            if (name.size() <= 4 || !name.starts_with("accel")) continue;
            auto vendor_text = host.read_file("/sys/class/accel/" + name + "/device/vendor");
            if (!vendor_text) continue;
            const auto vendor = ascii::trim(*vendor_text);
            if (vendor == "0x1022" || vendor == "0x1002") {
                info.chip = "AMD Ryzen AI NPU";
                break;
            }
            if (vendor == "0x8086") {
                info.chip = "Intel AI Boost NPU";
                break;
            }
        }
    }
    info.cores = host.cpu_cores();
    auto release = host.read_file("/etc/os-release");
    // The second path is the standard fallback location. It is tried when the first can't be read,
    // not when its content lacks a name.
    if (!release) release = host.read_file("/usr/lib/os-release");
    info.os_version = parse_os_release(release ? std::optional<std::string_view>(*release) : std::nullopt);
    info.cpu_features = parse_cpu_features(std::nullopt);
    return info;
}

}  // namespace

// These words reach the JSON as the os value and are also what platform_from compares against, so
// changing one changes both.
std::string_view platform_word(Platform platform) {
    switch (platform) {
        case Platform::Linux: return "linux";
        case Platform::Android: return "android";
        case Platform::MacOs: return "macos";
        case Platform::Ios: return "ios";
        case Platform::Windows: return "windows";
    }
    return "linux";
}

// Serves as the last tie-break in pick_strongest_discrete_gpu, after free and total memory; the
// gaps between ranks carry no meaning.
int strength_rank(GpuVendor vendor) {
    switch (vendor) {
        case GpuVendor::Nvidia: return 5;
        case GpuVendor::Amd: return 4;
        case GpuVendor::Intel: return 3;
        case GpuVendor::Qualcomm: return 2;
        case GpuVendor::Apple: return 1;
    }
    return 0;
}

// True when the GPU has a memory size of its own to reckon with. Apple GPUs and records with zero
// total bytes are left out, as their size says nothing about usable memory.
bool has_known_gpu(const HardwareInfo& info) {
    return info.gpu && info.gpu->vendor != GpuVendor::Apple && info.gpu->total_bytes != 0;
}

bool has_discrete_gpu(const HardwareInfo& info) { return !info.unified_memory && has_known_gpu(info); }

// For Unsupported the detail text is ignored, and probe_with leaves it empty in that case.
std::string ProbeError::text() const { return kind == Kind::Unsupported ? "unsupported platform" : what; }

// --- RealHost --------------------------------------------------------------------------

std::optional<std::string> RealHost::run(std::string_view program, const std::vector<std::string>& args) {
    // Most machines lack most of the programs asked for: a PATH walk is far
    // cheaper than a thread and a spawn that ends in "not found".
    if (!executable_on_path(program)) return std::nullopt;
    // The command runs on a thread of its own so this call can stop waiting. The promise is shared
    // because the worker may still set it after the caller has given up and returned.
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = promise->get_future();
    inference::subprocess::Command command{std::string(program), args, std::nullopt};
    try {
        // The command is moved into the closure, not referenced, since the thread may outlive this
        // stack frame.
        std::thread worker([promise, command = std::move(command)] {
            promise->set_value(inference::subprocess::stdout_if_ok(command, std::chrono::seconds(5)));
        });
        const auto started = std::chrono::steady_clock::now();
        // Detached before the wait, because destroying a thread that is still joinable ends the
        // process, and the timeout below returns early.
        worker.detach();
        // The worker hands a five second limit to the subprocess helper; this outer limit of eight
        // seconds bounds the caller even if the helper takes longer than it was told.
        if (answer.wait_until(started + std::chrono::seconds(8)) != std::future_status::ready) return std::nullopt;
    } catch (const std::system_error&) {
        // Thrown when no thread can be started. It is reported like a program that gave no answer.
        return std::nullopt;
    }
    return answer.get();
}

std::vector<std::string> RealHost::list_dir(std::string_view path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(std::string(path).c_str());
    // A directory that can't be opened looks the same as an empty one, so the probes can loop over
    // the result without a check.
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !utf8::is_valid(name)) continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    // readdir promises no order. Sorting keeps choices that depend on the first match, such as the
    // accelerator in probe_linux, the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

std::uint32_t RealHost::cpu_cores() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure. Reporting at least one core keeps saturated from refusing to
    // answer, which it does for zero.
    if (n <= 0) return 1;
    return static_cast<std::uint32_t>(std::min<long>(n, UINT32_MAX));
}

std::optional<std::string> RealHost::read_file(std::string_view path) {
    // /proc and /sys files report no useful size: read to the end, within a cap.
    constexpr std::size_t cap = 8 * MiB;
    // The string is built because a string_view need not end in a null. O_CLOEXEC keeps the
    // descriptor from leaking into programs spawned by run.
    const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    std::array<char, 16384> buffer{};
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before any data arrived; that isn't a failure, so try
            // again.
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        // A file over the cap is refused as a whole, not cut short, so no parser sees a half line.
        // Exactly 8 MiB still passes.
        if (text.size() + static_cast<std::size_t>(n) > cap) {
            ::close(fd);
            return std::nullopt;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Invalid UTF-8 is treated like an unreadable file, which keeps broken bytes out of names that
    // end up in the JSON.
    if (!utf8::is_valid(text)) return std::nullopt;
    return text;
}

// --- RecordedHost ----------------------------------------------------------------------

std::string RecordedHost::under_root(std::string_view path) const {
    while (path.starts_with('/')) path.remove_prefix(1);
    // The leading slashes had to go first: joining a filesystem path with an absolute one drops
    // the left side, and the lookup would leave the recording.
    return (root_ / std::string(path)).string();
}

std::optional<std::string> RecordedHost::run(std::string_view program, const std::vector<std::string>& args) {
    // The recorded output lives in a file named after the full command line, so sysctl with -n and
    // hw.memsize reads "run/sysctl -n hw.memsize" under the root. Argument order and spelling must
    // match exactly.
    std::string name(program);
    for (const auto& arg : args) name += " " + arg;
    // A slash would turn the file name into a nested path, so such commands count as having no
    // answer.
    if (name.find('/') != std::string::npos) return std::nullopt;
    return files_.read_file((root_ / "run" / name).string());
}

std::vector<std::string> RecordedHost::list_dir(std::string_view path) { return files_.list_dir(under_root(path)); }

std::uint32_t RecordedHost::cpu_cores() {
    // Same range as on the real host: missing, unparsable or zero gives 1, and larger values are
    // capped at the 32-bit limit.
    auto text = files_.read_file((root_ / "cores").string());
    auto n = text ? number(*text) : std::nullopt;
    if (!n || *n == 0) return 1;
    return static_cast<std::uint32_t>(std::min<uint64_t>(*n, UINT32_MAX));
}

std::optional<std::string> RecordedHost::read_file(std::string_view path) { return files_.read_file(under_root(path)); }

// Reverse of platform_word by comparison, so the two can't drift apart. The match is exact:
// "linux" is found, "Linux" isn't.
std::optional<Platform> platform_from(std::string_view word) {
    for (auto p : {Platform::Linux, Platform::Android, Platform::MacOs, Platform::Ios, Platform::Windows})
        if (platform_word(p) == word) return p;
    return std::nullopt;
}

// --- The probe -------------------------------------------------------------------------

std::expected<HardwareInfo, ProbeError> probe_with(Host& host, Platform platform) {
    switch (platform) {
        case Platform::Linux: return probe_linux(host);
        case Platform::Android: return probe_android(host);
        case Platform::MacOs: return probe_macos(host);
        // Both outcomes are errors; the text tells whether the total or the available figure is
        // the one lacking.
        case Platform::Ios: {
            auto total = host.run("sysctl", {"-n", "hw.memsize"});
            if (total && number(*total)) return std::unexpected(ProbeError{ProbeError::Kind::Missing, "os_proc_available_memory"});
            return std::unexpected(ProbeError{ProbeError::Kind::Missing, "hw.memsize"});
        }
        case Platform::Windows: return std::unexpected(ProbeError{ProbeError::Kind::Missing, "GlobalMemoryStatusEx"});
    }
    return std::unexpected(ProbeError{ProbeError::Kind::Unsupported, {}});
}

// Drops the reason for a failure; callers who need it use probe_with directly.
std::optional<HardwareInfo> probe_this_machine() {
    RealHost host;
    auto info = probe_with(host, this_platform);
    if (!info) return std::nullopt;
    return std::move(*info);
}

std::optional<bool> saturated(std::string_view loadavg, std::uint32_t cpus) {
    if (cpus == 0) return std::nullopt;
    const auto end = loadavg.find_first_of(" \t\n");
    const std::string first(loadavg.substr(0, end));
    // strtod alone would also take signs, exponents, hex, "inf" and "nan"; this lets only digits
    // and dots through to it.
    if (first.empty() || first.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    char* stop = nullptr;
    const double load = std::strtod(first.c_str(), &stop);
    // Catches what the character test lets pass: "1.2.3" stops at the second dot, "." consumes
    // nothing, and an overlong run of digits becomes infinity.
    if (stop != first.c_str() + first.size() || !std::isfinite(load)) return std::nullopt;
    return load >= static_cast<double>(cpus);
}

std::optional<bool> this_machine_saturated() {
    RealHost host;
    auto text = host.read_file("/proc/loadavg");
    // Systems without this file get no answer, which is not the same as false.
    if (!text) return std::nullopt;
    return saturated(*text, host.cpu_cores());
}

std::optional<std::uint64_t> read_sysfs_u64(Host& host, std::string_view folder, std::string_view attribute) {
    auto text = host.read_file(std::string(folder) + "/" + std::string(attribute));
    if (!text) return std::nullopt;
    return number(*text);
}

// --- Parsers ---------------------------------------------------------------------------

std::optional<MemInfo> parse_meminfo(std::string_view text) {
    const auto lines = lines_of(text);
    auto value = [&](std::string_view key) -> std::optional<uint64_t> {
        for (auto line : lines) {
            // The colon must follow the key directly, so a longer name that starts with the key
            // doesn't match. The size test comes first to keep the index in range.
            if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') continue;
            // Takes the number and leaves the kB unit behind. A matching line with a bad number
            // doesn't end the search.
            if (auto n = ascii::parse_unsigned(first_word(line.substr(key.size() + 1)))) return n;
        }
        return std::nullopt;
    };
    auto total = value("MemTotal");
    if (!total) return std::nullopt;
    auto available = value("MemAvailable");
    if (!available) {
        auto free = value("MemFree");
        if (!free) return std::nullopt;
        // Estimate for text without MemAvailable: free memory plus buffers and page cache, which
        // can largely be reclaimed. MemFree is required; the other two count as zero when absent.
        available = saturating_add(saturating_add(*free, value("Buffers").value_or(0)), value("Cached").value_or(0));
    }
    // The figures are in units of 1024 bytes. Available is clamped before scaling: total 1000 and
    // available 1200 both become 1024000.
    return MemInfo{saturating_mul(*total, 1024), saturating_mul(std::min(*total, *available), 1024)};
}

std::optional<uint64_t> parse_vm_stat(std::string_view text) {
    const auto lines = lines_of(text);
    constexpr std::string_view marker = "page size of ";
    // The page size stands in the header line. The counters below are in pages and mean nothing
    // without it, so its absence ends the parse.
    const auto at = lines.front().find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    auto page = ascii::parse_unsigned(first_word(lines.front().substr(at + marker.size())));
    if (!page) return std::nullopt;
    auto counter = [&](std::string_view label) -> std::optional<uint64_t> {
        for (auto line : lines) {
            if (!line.starts_with(label)) continue;
            auto value = ascii::trim(line.substr(label.size()));
            // The counters are printed with a closing full stop, as in "12345.", which would make
            // the number unparsable.
            if (value.ends_with('.')) value.remove_suffix(1);
            if (auto n = ascii::parse_unsigned(value)) return n;
        }
        return std::nullopt;
    };
    // Serves only as a check that the expected counters are there; the inactive count itself isn't
    // added to the sum.
    if (!counter("Pages inactive:")) return std::nullopt;
    auto free = counter("Pages free:");
    if (!free) return std::nullopt;
    uint64_t sum = *free;
    for (auto label : {"Pages speculative:", "Pages purgeable:", "File-backed pages:"})
        sum = saturating_add(sum, counter(label).value_or(0));
    // Overflow test by division, with the zero check first to avoid dividing by zero. A page size
    // of 16384 and a sum of 100000 pages gives 1638400000 bytes.
    if (sum != 0 && *page > UINT64_MAX / sum) return std::nullopt;
    return *page * sum;
}

std::optional<std::string> macos_os_version(std::optional<std::string_view> text) {
    auto version = some_trimmed(text);
    if (!version) return std::nullopt;
    return "macOS " + *version;
}

std::optional<GpuInfo> parse_nvidia_smi(std::string_view text) {
    GpuInfo gpu{{}, 0, 0, 0, GpuVendor::Nvidia};
    for (auto line : lines_of(text)) {
        if (ascii::trim(line).empty()) continue;
        // Splits from the right so that commas inside a card name do no harm. In "Card X, 24564,
        // 20000" the last comma starts the free figure and the one before it the total. The test
        // for 0 keeps last - 1 from wrapping.
        const auto last = line.rfind(',');
        if (last == std::string_view::npos || last == 0) return std::nullopt;
        const auto middle = line.rfind(',', last - 1);
        if (middle == std::string_view::npos) return std::nullopt;
        auto total = number(line.substr(middle + 1, last - middle - 1));
        auto free = number(line.substr(last + 1));
        // One malformed line discards the whole answer, since a partial sum would pass for the
        // full machine.
        if (!total || !free) return std::nullopt;
        // The first card names the record while sizes add up over all of them: two cards of 24564
        // MiB give 49128 MiB and a count of 2.
        if (gpu.count == 0) gpu.name = std::string(ascii::trim(line.substr(0, middle)));
        gpu.total_bytes = saturating_add(gpu.total_bytes, saturating_mul(*total, MiB));
        gpu.free_bytes = saturating_add(gpu.free_bytes, saturating_mul(std::min(*total, *free), MiB));
        ++gpu.count;
    }
    if (gpu.count == 0) return std::nullopt;
    return gpu;
}

std::optional<std::string> parse_os_release(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const auto lines = lines_of(*text);
    auto value = [&](std::string_view key) -> std::optional<std::string> {
        for (auto line : lines) {
            auto t = ascii::trim(line);
            // Requiring = right after the key keeps VERSION_ID from matching a longer key that
            // begins the same way.
            if (t.size() <= key.size() || !t.starts_with(key) || t[key.size()] != '=') continue;
            auto v = ascii::trim(t.substr(key.size() + 1));
            while (!v.empty() && v.front() == '"') v.remove_prefix(1);
            while (!v.empty() && v.back() == '"') v.remove_suffix(1);
            // Trimmed again because blanks may sit inside the quotes; a value of only quotes and
            // blanks is passed over.
            v = ascii::trim(v);
            if (!v.empty()) return std::string(v);
        }
        return std::nullopt;
    };
    // The ready-made display name comes first. Otherwise NAME=Fedora with VERSION_ID=40 gives
    // "Fedora 40", and NAME alone is still accepted.
    if (auto pretty = value("PRETTY_NAME")) return pretty;
    auto name = value("NAME");
    if (!name) return std::nullopt;
    if (auto version = value("VERSION_ID")) return *name + " " + *version;
    return name;
}

std::optional<std::string> android_os_version(std::optional<std::string_view> release,
                                              std::optional<std::string_view> sdk) {
    auto r = some_trimmed(release);
    auto s = some_trimmed(sdk);
    // An API level that isn't all digits is dropped without losing the release: "14" and "34" give
    // "Android 14 (API 34)", "14" and "x" give "Android 14".
    if (s && !std::all_of(s->begin(), s->end(), [](char c) { return c >= '0' && c <= '9'; })) s.reset();
    if (r && s) return "Android " + *r + " (API " + *s + ")";
    if (r) return "Android " + *r;
    if (s) return "Android (API " + *s + ")";
    return std::nullopt;
}

std::optional<std::string> android_chip(std::optional<std::string_view> manufacturer,
                                        std::optional<std::string_view> model,
                                        std::optional<std::string_view> platform,
                                        std::optional<std::string_view> hardware) {
    // A property reading "unknown" counts as unset, so the next source gets its chance.
    auto usable = [](std::optional<std::string_view> v) -> std::optional<std::string> {
        auto t = some_trimmed(v);
        if (t && *t == "unknown") return std::nullopt;
        return t;
    };
    auto maker = usable(manufacturer);
    if (auto m = usable(model)) {
        // Avoids doubling the maker's name. "Qualcomm" and "SM8650" give "Qualcomm SM8650", while
        // "Google" and "Google Tensor" stay "Google Tensor". Case is ignored in the comparison
        // only.
        if (maker && !lower(*m).starts_with(lower(*maker))) return *maker + " " + *m;
        return m;
    }
    // Board platform and hardware name are less telling than the model, so they are used only when
    // no model is set, and without the maker.
    if (auto p = usable(platform)) return p;
    return usable(hardware);
}

std::vector<std::string> parse_cpu_features(std::optional<std::string_view> text) {
    std::vector<std::string> features;
    if (!text) return features;
    // Scans the text for key=value words and reads the value as hex. A word with the right key but
    // an unparsable value is normally skipped in favour of a later one.
    auto value = [&](std::string_view key) -> std::optional<uint64_t> {
        std::string_view rest = *text;
        while (true) {
            auto word = first_word(rest);
            if (word.empty()) return std::nullopt;
            // The distance between the two pointers covers the blanks skipped before the word, so
            // rest continues right behind it.
            rest.remove_prefix(static_cast<std::size_t>(word.data() - rest.data()) + word.size());
            const auto eq = word.find('=');
            if (eq == std::string_view::npos || word.substr(0, eq) != key) continue;
            auto v = word.substr(eq + 1);
            bool plus = false;
            if (v.starts_with('+')) {
                plus = true;
                v.remove_prefix(1);
            }
            while (v.starts_with("0x") || v.starts_with("0X")) v.remove_prefix(2);
            // One plus sign has already been removed, so "++1f" and "+0x+1f" both still start with
            // a plus here and end the lookup.
            if (plus && v.starts_with('+')) return std::nullopt;
            if (auto n = ascii::parse_unsigned(v, 16)) return n;
        }
    };
    auto edx1 = value("cpuid1edx");
    auto ecx1 = value("cpuid1ecx");
    // Both leaf 1 registers are needed to say anything. Leaf 7 and xcr0 default to zero, which
    // merely drops the features that depend on them.
    if (!edx1 || !ecx1) return features;
    const uint64_t ebx7 = value("cpuid7ebx").value_or(0);
    const uint64_t xcr0 = value("xcr0").value_or(0);
    // XCR0 tells which register states the operating system has enabled: bits 1 and 2 for AVX, and
    // bits 5 to 7 in addition for AVX-512.
    const bool avx_state = (xcr0 & 0x6) == 0x6;
    const bool avx512_state = (xcr0 & 0xE6) == 0xE6;
    // What the operating system must have enabled for a feature to be usable. The CPU may announce
    // AVX while its instructions would still fault without that.
    enum class Need { none, avx, avx512 };
    struct Feature {
        const char* name;
        uint64_t reg;
        int bit;
        Need need;
    };
    // The table order is the order of the returned names, and each bit is the position within the
    // register named beside it.
    const Feature table[] = {
        {"sse2", *edx1, 26, Need::none},      {"pclmulqdq", *ecx1, 1, Need::none}, {"sse3", *ecx1, 0, Need::none},
        {"ssse3", *ecx1, 9, Need::none},      {"sse4.1", *ecx1, 19, Need::none},   {"sse4.2", *ecx1, 20, Need::none},
        {"popcnt", *ecx1, 23, Need::none},    {"rdrand", *ecx1, 30, Need::none},   {"avx", *ecx1, 28, Need::avx},
        {"f16c", *ecx1, 29, Need::avx},       {"fma", *ecx1, 12, Need::avx},       {"bmi1", ebx7, 3, Need::none},
        {"bmi2", ebx7, 8, Need::none},        {"adx", ebx7, 19, Need::none},       {"avx2", ebx7, 5, Need::avx},
        {"avx512f", ebx7, 16, Need::avx512},  {"avx512dq", ebx7, 17, Need::avx512},
        {"avx512bw", ebx7, 30, Need::avx512}, {"avx512vl", ebx7, 31, Need::avx512},
    };
    for (const auto& f : table) {
        if (((f.reg >> f.bit) & 1) == 0) continue;
        // With xcr0 = 0x3 the mask 0x6 leaves 0x2, so avx, f16c, fma and avx2 are left out even if
        // the CPU reports them.
        if (f.need == Need::avx && !avx_state) continue;
        if (f.need == Need::avx512 && !avx512_state) continue;
        features.emplace_back(f.name);
    }
    return features;
}

std::optional<std::string> parse_proc_cpuinfo_model(std::string_view text) {
    for (auto line : lines_of(text)) {
        const auto colon = line.find(':');
        // The key is trimmed because the file pads it before the colon. Splitting at the first
        // colon keeps later ones in the value. The file repeats the model per processor, and the
        // first non-empty one is returned.
        if (colon == std::string_view::npos || ascii::trim(line.substr(0, colon)) != "model name") continue;
        auto value = ascii::trim(line.substr(colon + 1));
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

// Guesses the NPU from substrings of the lowercased chip and GPU names. The checks run in order
// and the first match wins, so a new pattern must not also occur in names meant for a later check.
std::optional<std::string> detect_npu(std::optional<std::string_view> chip_text, const std::optional<GpuInfo>& gpu) {
    if (gpu && gpu->vendor == GpuVendor::Apple) return "Apple Neural Engine";
    const std::string chip = lower(chip_text.value_or(""));
    const std::string gpu_name = gpu ? lower(gpu->name) : std::string();
    auto any = [](const std::string& text, std::initializer_list<std::string_view> needles) {
        return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(text, n); });
    };
    // Short codes such as "sun" or "sm8" count only beside "qualcomm", because alone they turn up
    // elsewhere: "samsung" contains "sun". The longer codes in the last list are distinctive
    // enough to stand alone.
    if ((gpu && gpu->vendor == GpuVendor::Qualcomm) || contains(gpu_name, "adreno x1") ||
        any(chip, {"snapdragon", "oryon"}) ||
        (contains(chip, "qualcomm") &&
         any(chip, {"sm8", "sm7", "x1e", "x1p", "kalama", "pineapple", "sun", "taro", "waipio", "lahaina"})) ||
        any(chip, {"kalama", "pineapple", "waipio", "taro", "lahaina", "sm8650", "sm8750", "sm8550", "sm8450", "sm8475",
                   "x1e-", "x1p-"}))
        return "Qualcomm Hexagon NPU";
    if (contains(chip, "tensor")) return "Google Tensor TPU";
    if (any(chip, {"core(tm) ultra", "core ultra", "intel ai boost"})) return "Intel AI Boost NPU";
    // The GPU name is searched as well, so a chip text without a known model number can still be
    // recognised by its integrated graphics.
    if (any(chip, {"ryzen ai", "xdna", "7840", "7940", "8840", "8940", "8845", "8945", "8640", "8645"}) ||
        any(gpu_name, {"8060s", "8050s", "890m", "880m"}))
        return "AMD Ryzen AI NPU";
    if (any(chip, {"dimensity", "mt69", "mt68"})) return "MediaTek APU";
    if (any(chip, {"exynos 2", "s5e99"})) return "Samsung NPU";
    return std::nullopt;
}

// --- GPU pickers -----------------------------------------------------------------------

std::optional<GpuInfo> pick_strongest_discrete_gpu(const std::vector<GpuInfo>& candidates) {
    std::optional<GpuInfo> best;
    for (const auto& gpu : candidates) {
        // Free memory decides first, then total, then vendor rank. A 12 GiB card with 10 GiB free
        // beats a 24 GiB card with 6 GiB free. On a complete tie the later candidate wins because
        // of the >=.
        if (!best || gpu.free_bytes > best->free_bytes ||
            (gpu.free_bytes == best->free_bytes &&
             (gpu.total_bytes > best->total_bytes ||
              (gpu.total_bytes == best->total_bytes && strength_rank(gpu.vendor) >= strength_rank(best->vendor)))))
            best = gpu;
    }
    return best;
}

std::vector<GpuInfo> aggregate_vulkan_discrete_gpus(const std::vector<VulkanDevice>& devices) {
    std::vector<GpuInfo> groups;
    // Kept beside groups, index for index, because total_bytes there turns into a sum. After cards
    // of 8 and 12 GiB the sum is 20, yet a third of 16 GiB must still take over the name, as it
    // beats 12.
    std::vector<uint64_t> largest;  // the named device's total, per group
    for (const auto& device : devices) {
        if (device.integrated) continue;
        const auto& g = device.gpu;
        auto it = std::find_if(groups.begin(), groups.end(), [&](const GpuInfo& x) { return x.vendor == g.vendor; });
        if (it == groups.end()) {
            groups.push_back(g);
            largest.push_back(g.total_bytes);
            continue;
        }
        const auto at = static_cast<std::size_t>(it - groups.begin());
        it->total_bytes = saturating_add(it->total_bytes, g.total_bytes);
        it->free_bytes = saturating_add(it->free_bytes, g.free_bytes);
        // Tests for overflow before adding, so the count stops at the maximum instead of wrapping.
        it->count = it->count > UINT32_MAX - g.count ? UINT32_MAX : it->count + g.count;
        if (g.total_bytes > largest[at]) {
            largest[at] = g.total_bytes;
            it->name = g.name;
        }
    }
    return groups;
}

std::optional<GpuInfo> best_vulkan_integrated_gpu(const std::vector<VulkanDevice>& devices) {
    // Points into the caller's list and is copied only on return. The largest heap wins, and of
    // equal heaps the later device.
    const VulkanDevice* best = nullptr;
    for (const auto& device : devices)
        if (device.integrated && (!best || device.heap_bytes >= best->heap_bytes)) best = &device;
    if (!best) return std::nullopt;
    return best->gpu;
}

// --- The view --------------------------------------------------------------------------

std::uint64_t memory_reserve(std::uint64_t total) {
    // Memory left to the rest of the system, with inclusive limits: 8 GiB keeps 2, 12 GiB keeps 3,
    // 32 GiB keeps 4.
    return total <= 8 * GiB ? 2 * GiB : total <= 16 * GiB ? 3 * GiB : 4 * GiB;
}

std::uint64_t unified_cap(std::uint64_t total) {
    // Two thirds up to and including 36 GiB, three quarters above: 24 GiB allows about 16, 64 GiB
    // allows 48.
    const double share = total <= 36 * GiB ? 0.6666666666666666 : 0.75;
    return static_cast<uint64_t>(static_cast<double>(total) * share);  // below 2^64: share < 1
}

// The rules are tried in order: a fixed budget overrides everything, then shared memory, then
// separate GPU memory. gpu_offload matters only for the last.
std::uint64_t usable_memory(const HardwareInfo& info, bool gpu_offload) {
    if (info.memory_budget) return std::min(info.total_memory, *info.memory_budget);
    const uint64_t base = sub_floor(info.total_memory, memory_reserve(info.total_memory));
    if (info.unified_memory) {
        // Both limits apply and the tighter one holds. For 16 GiB the reserve leaves 13 and the
        // share about 10.7, so the result is about 10.7 GiB.
        uint64_t usable = std::min(base, unified_cap(info.total_memory));
        if (has_known_gpu(info)) usable = std::min(info.gpu->total_bytes, usable);
        return usable;
    }
    // Free GPU memory less 512 MiB is added to the system's share. With 32 GiB of RAM and 24 GiB
    // free on the card that is 28 + 23.5 = 51.5 GiB; a card with less than 512 MiB free adds
    // nothing.
    if (gpu_offload && has_discrete_gpu(info)) return saturating_add(base, sub_floor(info.gpu->free_bytes, 512 * MiB));
    return base;
}

HardwareView HardwareView::from_probe(const HardwareInfo& info, std::optional<std::uint64_t> free_disk,
                                     bool gpu_offload) {
    HardwareView view;
    view.total_ram = info.total_memory;
    view.usable_ram = usable_memory(info, gpu_offload);
    view.free_ram = view.usable_ram;
    view.unified_memory = info.unified_memory;
    if (info.gpu) {
        view.gpu = info.gpu->name;
        // Shared memory isn't reported as VRAM, since it is already part of the RAM figure, and an
        // unknown size stays empty instead of showing 0.
        if (info.gpu->total_bytes != 0 && !info.unified_memory) view.vram = info.gpu->total_bytes;
        // Set only for several GPUs, so an absent count next to a GPU name means one.
        if (info.gpu->count > 1) view.gpu_count = info.gpu->count;
    }
    view.npu = detect_npu(info.chip, info.gpu);
    view.cores = info.cores;
    view.os = std::string(platform_word(info.platform));
    view.chip = info.chip;
    view.os_version = info.os_version;
    view.free_disk = free_disk;
    // Follows from the memory budget, which among the probe branches only Android sets.
    view.supports_storage_streaming = !info.memory_budget;
    return view;
}

// Absent values are written in two ways: gpuCount and npu are left out entirely, while the other
// optional fields keep their key and go through or_null. Readers of the JSON have to expect both.
json::Value to_json(const HardwareView& view) {
    using json::or_null;
    json::Value out = json::Value::object();
    out["totalRam"] = view.total_ram;
    out["freeRam"] = view.free_ram;
    out["usableRam"] = view.usable_ram;
    out["unifiedMemory"] = view.unified_memory;
    out["gpu"] = or_null(view.gpu);
    out["vram"] = or_null(view.vram);
    if (view.gpu_count) out["gpuCount"] = *view.gpu_count;
    if (view.npu) out["npu"] = *view.npu;
    out["cores"] = view.cores;
    out["os"] = view.os;
    out["chip"] = or_null(view.chip);
    out["osVersion"] = or_null(view.os_version);
    out["freeDisk"] = or_null(view.free_disk);
    out["supportsStorageStreaming"] = view.supports_storage_streaming;
    return out;
}

}  // namespace tolvar::models::hardware
