#include "startup/storage_custody.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "inference/subprocess.h"
#include "ascii.h"

namespace tolvar::startup::storage_custody {

namespace {

constexpr double limit_seconds = 300;

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        lines.push_back(ascii::trim(text.substr(0, end)));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The folder is encrypted when the device holding it, or any device below
// it (a filesystem on LVM on LUKS), is a dm-crypt mapping.
bool encryption_on(const std::filesystem::path& folder, CommandRunner& runner) {
    auto source = runner.run("findmnt", {"-n", "-o", "SOURCE", "--target", folder.string()});
    if (!source) return false;
    std::string device(ascii::trim(*source));
    if (device.empty() || device.front() != '/') return false;
    auto types = runner.run("lsblk", {"-n", "-s", "-o", "TYPE", device});
    if (!types) return false;
    for (auto line : lines_of(*types))
        if (line == "crypt") return true;
    return false;
}

// gsettings prints integers bare ("300") or typed ("uint32 300").
std::optional<std::uint64_t> gsettings_number(const std::optional<std::string>& out) {
    if (!out) return std::nullopt;
    std::string_view text = ascii::trim(*out);
    for (std::string_view prefix : {"uint32 ", "int32 ", "uint64 ", "int64 "})
        if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return ascii::parse_unsigned(ascii::trim(text));
}

bool screen_lock_ok(CommandRunner& runner) {
    auto get = [&](const char* schema, const char* key) { return runner.run("gsettings", {"get", schema, key}); };
    auto enabled = get("org.gnome.desktop.screensaver", "lock-enabled");
    auto delay = gsettings_number(get("org.gnome.desktop.screensaver", "lock-delay"));
    auto idle = gsettings_number(get("org.gnome.desktop.session", "idle-delay"));
    const char* power = "org.gnome.settings-daemon.plugins.power";
    auto ac_type = get(power, "sleep-inactive-ac-type");
    auto ac = gsettings_number(get(power, "sleep-inactive-ac-timeout"));
    auto battery_type = get(power, "sleep-inactive-battery-type");
    auto battery = gsettings_number(get(power, "sleep-inactive-battery-timeout"));

    if (!enabled || ascii::trim(*enabled) != "true") return false;
    if (!delay || *delay > limit_seconds) return false;
    // 0 means the screen never blanks, which is longer than any limit.
    if (!idle || *idle < 1 || *idle > limit_seconds) return false;
    // Like a display-sleep setting per power source: the slower one counts.
    auto sleeps_within = [](const std::optional<std::string>& type, std::optional<std::uint64_t> timeout) {
        if (!type || !timeout) return false;
        if (ascii::trim(*type) == "'nothing'") return false;
        return *timeout >= 1 && *timeout <= limit_seconds;
    };
    return sleeps_within(ac_type, ac) && sleeps_within(battery_type, battery);
}

bool backup_excluded(const std::filesystem::path& folder) {
    std::ifstream tag(folder / "CACHEDIR.TAG", std::ios::binary);
    if (!tag) return false;
    std::string head(cachedir_signature.size(), '\0');
    tag.read(head.data(), static_cast<std::streamsize>(head.size()));
    return tag.gcount() == static_cast<std::streamsize>(head.size()) && head == cachedir_signature;
}

}  // namespace

json::Value CustodyState::to_json() const {
    json::Value j = json::Value::object();
    j["applicable"] = applicable;
    j["encryption_on"] = encryption_on;
    j["screen_lock_ok"] = screen_lock_ok;
    j["backup_excluded"] = backup_excluded;
    return j;
}

std::optional<std::string> RealCommandRunner::run(const std::string& program, const std::vector<std::string>& args) {
    return inference::subprocess::stdout_if_ok({program, args, std::nullopt}, std::chrono::seconds(10));
}

CustodyState check(const std::filesystem::path& data_folder, CommandRunner& runner) {
    CustodyState state;
    state.encryption_on = encryption_on(data_folder, runner);
    state.screen_lock_ok = screen_lock_ok(runner);
    state.backup_excluded = backup_excluded(data_folder);
    state.applicable = true;
    return state;
}

CustodyState check(const std::filesystem::path& data_folder) {
    RealCommandRunner runner;
    return check(data_folder, runner);
}

}  // namespace tolvar::startup::storage_custody
