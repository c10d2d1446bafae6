// One period of network use written through the real ledger: searches, a
// page fetch, chats to a server the person added (one refused), a chat to a
// hosted AI service, a download; with send and masking records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/ledger.h"

namespace tolvar::testing {

class FixedClock final : public network::LedgerClock {
public:
    explicit FixedClock(std::int64_t ms) : ms_(ms) {}
    std::int64_t now_ms() const override { return ms_; }
    void set(std::int64_t ms) { ms_ = ms; }

private:
    std::int64_t ms_;
};

// 2026-01-31T09:05:07Z
inline constexpr std::int64_t period_start_ms = 1'769'850'307'000;

// Writes the period into the store behind `db` and answers the row ids in
// the order written.
std::vector<std::string> write_period(const db::SharedChatDb& db);

}  // namespace tolvar::testing
