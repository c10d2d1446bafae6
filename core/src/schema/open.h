// schema::open_with_key: the one way to open the store for writing. It
// refuses a store that is newer than this build or damaged, brings an older
// one up to the current version in one transaction, and guards the upgrade
// with a byte copy that is put back if anything fails.
// Rule: an upgrade lands whole (one COMMIT that also records the version) or
// leaves the store's bytes as they were before the call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "db/sqlite.h"
#include "schema/error.h"

namespace tolvar::schema {

// The migration texts compiled into the program, entry n - 1 holding
// migration n. The current schema version is their count.
std::span<const std::string_view> migrations();
std::int64_t current_version();

// Opens the store at `path`. `key` is the 64-hex-digit form of the 32-byte
// at-rest key, or nothing for a plain store.
std::expected<db::Connection, SchemaError> open_with_key(const std::filesystem::path& path,
                                                         std::optional<std::string_view> key);
// The same with another migration list (tests make one migration fail). The
// supported version is the list's length.
std::expected<db::Connection, SchemaError> open_with_key(const std::filesystem::path& path,
                                                         std::optional<std::string_view> key,
                                                         std::span<const std::string_view> migrations);

// Bytes a pre-migration copy of `path` would take: the store and its log when
// an upgrade is pending, otherwise (or when the version cannot be read) 0.
std::uint64_t pre_migration_copy_bytes(const std::filesystem::path& path);

#ifdef TOLVAR_TEST_HOOKS
// How many full integrity checks this process has run.
std::uint64_t integrity_checks_run();
#endif

// Names of the files beside the store.
std::filesystem::path wal_path(const std::filesystem::path& path);
std::filesystem::path shm_path(const std::filesystem::path& path);
std::filesystem::path copy_path(const std::filesystem::path& path);       // ".pre-migrate"
std::filesystem::path copy_wal_path(const std::filesystem::path& path);   // ".pre-migrate-wal"
std::filesystem::path restore_marker_path(const std::filesystem::path& path);  // ".pre-migrate-restore"

}  // namespace tolvar::schema
