#include "startup/storage_custody.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "inference/subprocess.h"
#include "ascii.h"
#include "regular_file.h"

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

// lsblk's TYPE column: a short lowercase word ("disk", "part", "crypt", "raid1").
bool is_type_word(std::string_view line) {
    if (line.empty() || line.size() > 16) return false;
    return std::ranges::all_of(line, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

using Fact = std::optional<bool>;
using Answer = std::optional<std::string>;

// A "no" among the parts decides; else one unknown part leaves the whole unknown.
Fact all_of(std::initializer_list<Fact> parts) {
    bool unknown = false;
    for (const auto& part : parts) {
        if (part == false) return false;
        if (!part) unknown = true;
    }
    if (unknown) return std::nullopt;
    return true;
}

// On a thread of its own, or run when taken if no thread can be had.
template <class F>
auto beside(F f) {
    return std::async(std::launch::async | std::launch::deferred, std::move(f));
}

// The folder is encrypted when the device holding it, or any device below
// it (a filesystem on LVM on LUKS), is a dm-crypt mapping.
Fact encryption_on(const std::filesystem::path& folder, CommandRunner& runner) {
    auto source = runner.run("findmnt", {"-n", "-o", "SOURCE", "--target", folder.string()});
    if (!source) return std::nullopt;
    // Every folder sits on some mount, so an empty answer is no answer.
    std::string device(ascii::trim(*source));
    if (device.empty() || device.find('\n') != std::string::npos) return std::nullopt;
    if (device.front() != '/') return false;
    // A bind mount or a btrfs subvolume names its folder after the device: "/dev/dm-0[/@home]".
    if (device.back() == ']') device.erase(device.rfind('['));
    auto types = runner.run("lsblk", {"-n", "-s", "-o", "TYPE", device});
    if (!types) return std::nullopt;
    // The device's own line comes first; a listing without it, or with a
    // line that is no device type, says nothing about the device.
    const auto lines = lines_of(*types);
    if (lines.empty() || lines.front().empty()) return std::nullopt;
    bool crypt = false;
    for (auto line : lines) {
        if (!is_type_word(line)) return std::nullopt;
        crypt = crypt || line == "crypt";
    }
    return crypt;
}

// gsettings prints integers bare ("300") or typed ("uint32 300"); an answer
// that is no number is no answer.
std::optional<std::uint64_t> gsettings_number(std::string_view out) {
    std::string_view text = ascii::trim(out);
    for (std::string_view prefix : {"uint32 ", "int32 ", "uint64 ", "int64 "})
        if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return ascii::parse_unsigned(ascii::trim(text));
}

// An answered number within [low, limit]; unknown when unanswered.
Fact number_within(const Answer& out, std::uint64_t low) {
    if (!out) return std::nullopt;
    auto n = gsettings_number(*out);
    if (!n) return std::nullopt;
    return *n >= low && *n <= limit_seconds;
}

Fact screen_lock_ok(CommandRunner& runner) {
    const char* saver = "org.gnome.desktop.screensaver";
    const char* power = "org.gnome.settings-daemon.plugins.power";
    const std::pair<const char*, const char*> keys[] = {
        {saver, "lock-enabled"},           {saver, "lock-delay"},
        {"org.gnome.desktop.session", "idle-delay"},
        {power, "sleep-inactive-ac-type"}, {power, "sleep-inactive-ac-timeout"},
        {power, "sleep-inactive-battery-type"}, {power, "sleep-inactive-battery-timeout"}};
    std::vector<std::future<Answer>> reads;
    for (const auto& [schema, key] : keys)
        reads.push_back(beside([&runner, schema, key] { return runner.run("gsettings", {"get", schema, key}); }));
    std::vector<Answer> got;
    for (auto& read : reads) got.push_back(read.get());
    const Answer &enabled = got[0], &delay = got[1], &idle = got[2], &ac_type = got[3], &ac = got[4],
                 &battery_type = got[5], &battery = got[6];

    Fact lock_enabled = std::nullopt;
    if (enabled && ascii::trim(*enabled) == "true") lock_enabled = true;
    if (enabled && ascii::trim(*enabled) == "false") lock_enabled = false;
    // Like a display-sleep setting per power source: the slower one counts.
    // Only an action the settings daemon knows takes the screen away.
    auto sleeps_within = [](const Answer& type, const Answer& timeout) -> Fact {
        Fact acts = std::nullopt;
        if (type) {
            const auto action = ascii::trim(*type);
            if (action == "'nothing'") return false;
            for (std::string_view known : {"'blank'", "'suspend'", "'shutdown'", "'hibernate'", "'interactive'", "'logout'"})
                if (action == known) acts = true;
        }
        return all_of({acts, number_within(timeout, 1)});
    };
    // An idle delay of 0 means the screen never blanks, which is longer than any limit.
    return all_of({lock_enabled, number_within(delay, 0), number_within(idle, 1), sleeps_within(ac_type, ac),
                   sleeps_within(battery_type, battery)});
}

bool backup_excluded(const std::filesystem::path& folder) {
    // Read as a regular file without blocking: a FIFO at the tag's name
    // would otherwise hold this check, and the start with it, for good.
    auto opened = open_regular_file(folder / "CACHEDIR.TAG");
    if (!opened) return false;
    RegularFileStream tag(std::move(*opened));
    std::string head(cachedir_signature.size(), '\0');
    tag.read(head.data(), static_cast<std::streamsize>(head.size()));
    return tag.gcount() == static_cast<std::streamsize>(head.size()) && head == cachedir_signature;
}

}  // namespace

json::Value CustodyState::to_json() const {
    json::Value j = json::Value::object();
    j["applicable"] = applicable;
    auto fact = [](const Fact& f) { return f ? json::Value(*f) : json::Value(nullptr); };
    j["encryption_on"] = fact(encryption_on);
    j["screen_lock_ok"] = fact(screen_lock_ok);
    j["backup_excluded"] = backup_excluded;
    return j;
}

std::optional<std::string> RealCommandRunner::run(const std::string& program, const std::vector<std::string>& args) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    return inference::subprocess::stdout_if_ok({program, args, std::nullopt}, left);
}

CustodyState check(const std::filesystem::path& data_folder, CommandRunner& runner) {
    CustodyState state;
    auto encryption = beside([&] { return encryption_on(data_folder, runner); });
    state.screen_lock_ok = screen_lock_ok(runner);
    state.backup_excluded = backup_excluded(data_folder);
    state.encryption_on = encryption.get();
    state.applicable = true;
    return state;
}

CustodyState check(const std::filesystem::path& data_folder) {
    RealCommandRunner runner(std::chrono::steady_clock::now() + answer_deadline);
    return check(data_folder, runner);
}

}  // namespace tolvar::startup::storage_custody
