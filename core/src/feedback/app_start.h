// The run history behind crash notes: one row per app start, marked clean
// when the app exits in order, and an abnormal-exit row, once each, for every
// earlier start that never was and every operation left interrupted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::feedback {

// In one transaction: the device label, previous_start_ready_id, the abnormal
// exits, and this start's row with clean_shutdown 0.
Result<> note_app_start(db::Connection& conn, const std::vector<std::string>& interrupted_ids);
// The newest run becomes start_ready_id.
Result<> note_start_ready(db::Connection& conn);
// The newest run gets clean_shutdown 1.
Result<> mark_clean_exit(db::Connection& conn);
// The model the newest run loaded, so its crash note can name it; nothing
// without a run (after a reset of the counts).
Result<> note_loaded_model(db::Connection& conn, std::string_view model);
// An earlier run that stopped without its clean-exit mark and whose crash
// note nobody has answered yet.
struct UncleanStop {
    std::string run_id;
    std::string started_at;  // ISO 8601, UTC
    bool reached_ready = false;
    friend bool operator==(const UncleanStop&, const UncleanStop&) = default;
};
// The newest such run started before the newest start, among the 32 newest.
Result<std::optional<UncleanStop>> pending_unclean_stop(db::Connection& conn);
// Answers that run and every older waiting one (or that run alone when it is
// not waiting); how many were newly answered. An unknown run is refused.
Result<std::uint64_t> answer_unclean_stop(db::Connection& conn, std::string_view run_id);
// Answers that run only.
Result<> answer_one_unclean_stop(db::Connection& conn, std::string_view run_id);
Result<> answer_every_waiting_stop(db::Connection& conn);

// Counts one view of a screen the feedback file reports on; other names are refused.
Result<> note_screen(db::Connection& conn, std::string_view screen);

// Row 1 of feedback_device, made on first use ("Tolvar-" and four hex digits).
Result<std::string> device_label(db::Connection& conn);

}  // namespace tolvar::feedback
