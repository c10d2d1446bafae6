#include "sync/schedule.h"

namespace tolvar::sync::schedule {

bool due(settings::SyncFrequency frequency, const LastRun& last, Clock::time_point now, std::int64_t log_seq) {
    switch (frequency) {
        case settings::SyncFrequency::manual: return false;
        case settings::SyncFrequency::every_15m: return !last.at || now - *last.at >= every_period;
        // A row sent by another device takes over its entry, so the end can move back; only forward is news.
        case settings::SyncFrequency::automatic: return !last.at || log_seq > last.log_seq;
    }
    return false;
}

}  // namespace tolvar::sync::schedule
