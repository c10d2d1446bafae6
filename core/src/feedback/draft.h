// The person's feedback: the one kept draft, the usage counts since the last
// reset, and the feedback file they save where they choose. Counts and
// hashes only; nothing here leaves the device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::feedback {

inline constexpr std::size_t max_question_chars = 2000;
inline constexpr std::size_t max_screenshot_bytes = 8 * 1024 * 1024;

struct Draft {
    std::string question;
    std::optional<std::string> task_choice;
    std::optional<std::vector<std::uint8_t>> screenshot_png;
    std::string updated_at;
};

struct Saved {
    std::string preview;
    std::string closing;
    std::map<std::string, std::uint64_t> counts;
    std::optional<std::string> task_choice;
    bool has_screenshot = false;
    std::optional<std::string> saved_path;
    std::optional<std::string> screenshot_file;
};

Result<> keep_draft(db::Connection& conn, std::string_view question, std::optional<std::string_view> task_choice,
                    const std::optional<std::vector<std::uint8_t>>& screenshot);
Result<std::optional<Draft>> load_draft(db::Connection& conn);
Result<> discard_draft(db::Connection& conn);

// A new counting baseline; the app-start and abnormal-exit rows go.
Result<> reset_counts(db::Connection& conn);

// Without commit only the preview is built and nothing is written.
Result<Saved> save(db::Connection& conn, std::string_view version, const std::filesystem::path& destination,
                   std::string_view question, std::optional<std::string_view> task_choice,
                   const std::optional<std::vector<std::uint8_t>>& screenshot, bool commit);

}  // namespace tolvar::feedback
