// Crash reports: the fatal-signal handler that leaves "Tolvar-{ms}.crash" in
// the data folder's "logs/crash-reports", and the reader that reduces the
// newest report since a start time to a one-line cause.
//
// One rule: the handler does only async-signal-safe work (no allocation, no
// locks), then lets the signal end the process as it would have.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar::crash_exit {

inline constexpr std::size_t max_summary_bytes = 140;

// "logs/crash-reports" under the data folder.
std::filesystem::path reports_folder(const std::filesystem::path& data_dir);

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, once
// per process; reports go to folder (created now, 0700). False when the
// folder path is too long or cannot be made.
bool install_signal_handler(const std::filesystem::path& folder);

// "Tolvar", at least 6 bytes, ending ".ips" or ".crash".
bool is_report_name(std::string_view name);

// A start time "YYYY-MM-DD[T ]HH:MM:SS[.fff][Z]" as UTC milliseconds since 1970.
std::optional<std::int64_t> parse_start_time(std::string_view text);

// The one-line cause in a report's text, if any.
std::optional<std::string> summary_of(std::string_view text);

// The summary of the newest report in folder written at or after start.
std::optional<std::string> newest_summary(const std::filesystem::path& folder, std::string_view start);

}  // namespace tolvar::crash_exit
