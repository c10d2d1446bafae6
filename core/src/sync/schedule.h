// When the background sync runs, by the person's sync frequency: on
// "automatic" after anything synced changed here (the log of this device's
// own changes reached past where it stood at the last round), on
// "every 15 minutes" when that long has passed, on "manual only" never.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "settings/enums.h"

namespace tolvar::sync::schedule {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::minutes every_period{15};
// How often the background looks whether a sync is due.
inline constexpr std::chrono::seconds tick{60};

struct LastRun {
    std::optional<Clock::time_point> at;
    std::int64_t log_seq = 0;  // the end of this device's own changes when it started
};

bool due(settings::SyncFrequency frequency, const LastRun& last, Clock::time_point now, std::int64_t log_seq);
// Whether a sync runs when the app starts.
inline bool at_start(settings::SyncFrequency frequency) { return frequency != settings::SyncFrequency::manual; }

}  // namespace tolvar::sync::schedule
