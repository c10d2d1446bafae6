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
#include "startup/disk_space.h"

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

// A blank or absent choice is none; anything else must be one of the
// screen's own, trimmed.
Result<std::optional<std::string>> parse_task_choice(std::optional<std::string_view> choice);

Result<> keep_draft(db::Connection& conn, std::string_view question, std::optional<std::string_view> task_choice,
                    const std::optional<std::vector<std::uint8_t>>& screenshot);
Result<std::optional<Draft>> load_draft(db::Connection& conn);
Result<> discard_draft(db::Connection& conn);

// A new counting baseline; the app-start and abnormal-exit rows go.
Result<> reset_counts(db::Connection& conn);

// The draft is kept either way; without commit only the preview is built.
// With commit the file (and the picture beside it) is written into the
// folder, each read back before it counts, after a check of free space.
Result<Saved> save(db::Connection& conn, std::string_view version, const std::filesystem::path& destination,
                   std::string_view question, std::optional<std::string_view> task_choice,
                   const std::optional<std::vector<std::uint8_t>>& screenshot, bool commit);
Result<Saved> save(db::Connection& conn, std::string_view version, const std::filesystem::path& destination,
                   std::string_view question, std::optional<std::string_view> task_choice,
                   const std::optional<std::vector<std::uint8_t>>& screenshot, bool commit,
                   startup::disk_space::SpaceProbe& space);

}  // namespace tolvar::feedback
