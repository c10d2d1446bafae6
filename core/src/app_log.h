// The app log: a short plain-text diary of notable events, one line each,
// "YYYY-MM-DD HH:MM:SS · Category · text" in UTC, kept as app.log and at most
// four older files of about 1 MiB. One process-wide sink serves every thread;
// writing never reports a failure and never waits on anything but the sink.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tolvar::app_log {

enum class Category : std::uint8_t { Engine = 0, Link = 1, Gate = 2, Build = 3, Memory = 4, Voice = 5 };

std::string_view name(Category category);

inline constexpr std::uint64_t max_file_bytes = 1024 * 1024;
inline constexpr std::string_view rotation_text = "Older lines were moved to keep the log small.";

void install(std::filesystem::path folder);
void release();
void write(Category category, std::string_view text);

// Lines of the log in folder, newest first, with the engine start line
// appended when the log itself never mentions one.
std::expected<std::vector<std::string>, std::error_code> read_lines(const std::filesystem::path& folder);
// Writes lines to path, one per line; answers the first failure's text.
std::expected<void, std::string> save_to(const std::filesystem::path& path, const std::vector<std::string>& lines);

// One whole line for text, time taken now (exposed for tests and callers
// that show a line without writing it).
std::string format_line(Category category, std::string_view text, std::int64_t unix_ms);
// "Panic at {file}:{line}:{column}." from a source location.
std::string panic_text(std::string_view file_path, std::uint32_t line, std::uint32_t column);

// Logs an internal failure at its source location, then hands over to the
// terminate handler that was installed before install_panic_hook().
[[noreturn]] void panic(std::string_view why = {}, std::source_location where = std::source_location::current());
// Installs a terminate handler that writes a panic line for uncaught
// exceptions and then calls the previous handler.
void install_panic_hook();

}  // namespace tolvar::app_log
