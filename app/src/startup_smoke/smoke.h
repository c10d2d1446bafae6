// The start-up smoke mode and the device probe: an outside harness starts the
// app with TOLVAR_STARTUP_SMOKE set and reads one line on standard output and
// the exit code; with TOLVAR_MEM02_PROBE also set, a fixed file experiment
// runs against a private store in the data folder instead.
//
// One rule: exactly one result line is printed and one exit requested per
// process, whoever comes first (the page's report, the time-out, the probe).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "ipc/host.h"

namespace tolvar::startup_smoke {

inline constexpr std::string_view timeout_line =
    R"({"ok":false,"error":"timed out waiting for the startup-smoke report"})";
inline constexpr std::uint64_t default_race_trials = 10;
// Every trial's result is kept until the end, so the count is bounded.
inline constexpr std::uint64_t max_race_trials = 10'000;

bool smoke_requested();

// Runs the probe and ends the app when one is asked for; otherwise starts the
// report timer. Main thread, last step of the setup hook.
void setup();

// The page's report as its line, or none when the report is to be ignored
// (no smoke mode, or a probe run).
std::optional<std::string> build_report_line(bool ok, const std::optional<std::string>& model_state,
                                             const std::optional<std::string>& error);

// Prints the line and ends the app (0 when it holds "ok":true), unless a
// line was written before. Answers whether this line was the one.
bool write_result(std::string_view line);

// TOLVAR_MEM02_RACE_TRIALS as a trial count; an error above the cap.
std::expected<std::uint64_t, std::string> race_trials(const char* value);

// The probe's result text, or the failure sentence.
std::expected<std::string, std::string> run_probe(const std::filesystem::path& probe_folder);
std::expected<db::Connection, std::string> open_probe_store(const std::filesystem::path& store_folder);

void register_smoke_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::startup_smoke
