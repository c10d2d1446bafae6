// What can stop the store from opening, and what the start-up report says
// about it. SchemaError is what open_with_key returns; SchemaOutcome is the
// verdict the start-up screen shows. Rule: every SchemaError maps to exactly
// one outcome kind, and the outcome never carries the "applying a migration"
// prefix of the display text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/sqlite_error.h"
#include "json.h"

namespace tolvar::schema {

// A failure of the upgrade's own checks. It reaches the caller inside
// SchemaError::Migration.
struct UpgradeCheckFailed {
    std::string text;
    std::string message() const { return "upgrade check failed: " + text; }
};

struct SchemaError {
    struct Open { db::SqliteError error; };
    // Either SQLite's own error, or the text of a failure that travelled
    // wrapped inside it (an upgrade check, the profile rebuild).
    struct Migration { std::variant<db::SqliteError, std::string> cause; };
    struct NewerThanSupported { std::int64_t on_disk; std::int64_t supported; };
    struct InvalidVersion { std::int64_t version; };
    struct Header { std::string io_error; };
    struct Integrity { std::string answer; };

    std::variant<Open, Migration, NewerThanSupported, InvalidVersion, Header, Integrity> value;

    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <class T>
    const T& as() const { return std::get<T>(value); }

    std::string message() const;
};

// The text a Migration error carries, without the display prefix.
std::string migration_text(const SchemaError::Migration& error);

// How the sentence of an upgrade's copy that could not be put back begins.
inline constexpr std::string_view restore_failed_opening =
    "Tolvar couldn't put back the copy of your data it took before an upgrade";

struct SchemaOutcome {
    enum class Kind { ok, corrupted, newer_than_supported, migration_failed, open_failed, timed_out };

    Kind kind = Kind::ok;
    std::string detail;                // corrupted, migration_failed, open_failed
    std::optional<std::string> code;   // open_failed only, when set
    // open_failed with code store_not_a_file or store_open_failed: the
    // store's file named, what was found at it ("fifo", "folder", …) and the
    // system's error name ("ENXIO"), so a page says it in its own language.
    std::optional<std::string> file;
    std::optional<std::string> found;
    std::optional<std::string> system_error;
    std::int64_t on_disk = 0;          // newer_than_supported
    std::int64_t supported = 0;        // newer_than_supported
    std::uint64_t after_secs = 0;      // timed_out

    static SchemaOutcome ok() { return {}; }
    static SchemaOutcome from(const SchemaError& error);

    // {"kind": …} followed by the kind's members in their fixed order.
    json::Value to_json() const;
};

}  // namespace tolvar::schema
