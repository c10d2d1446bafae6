// Reads a plain store's schema version straight from its files, without
// SQLite: the user_version field of page 1, taking the newest committed copy
// of page 1 from the write-ahead log when there is one. Rule: nothing here
// writes, and a log that is not valid by the file-format rules is ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar::schema {

// user_version of the newest committed page 1 in a write-ahead log image, or
// nothing when the log is not valid or holds no committed page 1.
std::optional<std::int32_t> wal_page1_version(std::string_view wal);

// The most a store's log is read to: the connection checkpoints it every
// 4,000 pages, and no page is larger than 64 KB. A log past it is no log
// this store wrote, and is named, never read into memory.
inline constexpr std::uint64_t wal_limit = 4000ull * (65536 + 24) + 32;

// The version of the plain store at `path` (0 when it does not exist or is
// empty). Fails with the I/O error's text when a file cannot be read, or
// when its log is past wal_limit.
std::expected<std::int64_t, std::string> read_plain_version(const std::filesystem::path& path);

// The first 16 bytes of a plain SQLite file.
inline constexpr std::string_view plain_header{"SQLite format 3\0", 16};

}  // namespace tolvar::schema
