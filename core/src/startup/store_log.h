// startup::store_log: the store's write-ahead log checked before the store
// is opened. SQLite replays a log only up to its first frame that fails the
// checksum chain and drops the rest when the last connection closes, so a
// damaged frame early in the log loses every intact commit after it, with
// no trace.
//
// One rule: nothing here changes the log. A log that fails its check while
// more of it follows the failing frame is copied beside the store first,
// and the start says so in the app log; a log that ends in a torn last frame
// (a crash in the middle of a write) is what SQLite expects and is left be.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tolvar::startup::store_log {

struct Damage {
    std::uint64_t frame = 0;   // the first frame that fails, counted from 1
    std::uint64_t frames = 0;  // the whole frames the file holds
};

// Where the log of `store` ("…-wal") first fails its check, when frames of
// the same log follow it; nothing for a log that checks out, is absent or
// ends in a torn frame.
std::optional<Damage> check(const std::filesystem::path& store);

// check(), and on damage a byte-for-byte copy "…-wal.damaged" (then
// "-2", "-3", …) beside the store, noted in the app log; the copy's path.
std::optional<std::filesystem::path> keep_damaged_copy(const std::filesystem::path& store);

}  // namespace tolvar::startup::store_log
