// Encryption at rest: the at-rest key (made once, kept in the secret store as
// "at-rest-key", remembered for the run), the test that tells a plain store
// from an encrypted one, further keyed connections, the start-up preparation
// and the one-time conversion of a plain store.
//
// One rule: no key, as hex or as bytes, ever appears in a log line or in an
// error text; and the conversion leaves the store either as it was or
// encrypted and complete.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "db/sqlite.h"
#include "inference/data_paths.h"
#include "json.h"
#include "regular_file.h"
#include "schema/error.h"
#include "secrets/store.h"

namespace tolvar::at_rest {

inline constexpr std::string_view key_item = "at-rest-key";
// The lock a start holds while it makes the key, in the person's run folder
// ($XDG_RUNTIME_DIR, else ~/.cache), and how long a start waits for it.
inline constexpr std::string_view key_lock_name = "tolvar-at-rest-key.lock";
inline constexpr std::chrono::seconds key_lock_wait{5};
inline constexpr std::string_view unchanged_sentence = "Tolvar couldn't open your data. Your data is unchanged.";
inline constexpr std::string_view key_rejected_sentence =
    "The key kept on this device doesn't open your data. Your data is unchanged.";

using FileKey = std::array<std::uint8_t, 32>;

// The start-up verdict of an encryption failure is the store's outcome.
using AtRestOutcome = schema::SchemaOutcome;

struct AtRestError {
    enum class Kind : std::uint8_t {
        NoKeychain,
        MissingKey,
        StoreRead,
        PromptRequired,
        ConvertFailed,
        CopyFailed,
        Damaged,
        OpenFailed,
        RestoreFailed,  // a failed conversion whose backup could not be put back
    };
    Kind kind = Kind::OpenFailed;
    std::string text;  // StoreRead and OpenFailed only
    // What sat at the store's own name where no file did: the start names it
    // as it names one it finds there itself, whatever sits there by then.
    std::optional<NotRegular> store_not_a_file;

    static AtRestError of(Kind kind) { return {kind, {}, {}}; }
    static AtRestError store_read(std::string text) { return {Kind::StoreRead, std::move(text), {}}; }
    static AtRestError open_failed(std::string text) { return {Kind::OpenFailed, std::move(text), {}}; }
    static AtRestError from(const std::error_code& error) { return open_failed(error.message()); }

    // The variant's name, with StoreRead's and OpenFailed's text as a quoted
    // literal: OpenFailed("bad file key").
    std::string debug() const;
    AtRestOutcome as_schema_outcome() const;
    bool operator==(const AtRestError&) const = default;
};

template <class T = void>
using AtRestResult = std::expected<T, AtRestError>;

// ---- the per-run key cache ----
std::optional<std::string> current_db_key();
std::optional<FileKey> current_file_key();
void remember_key(std::optional<std::string_view> key);

// ---- keys and files ----
AtRestResult<FileKey> parse_key(std::string_view text);
// 0 plain SQLite file, 1 encrypted, 2 unreadable (missing, or under 16 bytes).
int db_header(const std::filesystem::path& path);
// A further connection on a possibly encrypted database file (keyed from
// the cache when the file is encrypted). No other pragma is set.
db::SqlResult<db::Connection> open_db_keyed(const std::filesystem::path& path);
// The same with the caller's open flags (a reader that must not create a
// missing file passes them without SQLITE_OPEN_CREATE).
db::SqlResult<db::Connection> open_db_keyed(const std::filesystem::path& path, int flags);
// True when a keyed connection's key did not open its database (a wrong key),
// as opposed to damage.
bool key_rejected(sqlite3* db);
// The start-up outcome for a store that its stored key does not open.
AtRestOutcome key_rejected_outcome();

// ---- start-up ----
AtRestResult<std::optional<std::string>> read_stored_key(secrets::SecretStore& store, bool prompt_allowed);
AtRestResult<std::string> prepare(const inference::DataPaths& paths, secrets::SecretStore& store);
AtRestResult<> convert_plain_store(const inference::DataPaths& paths, std::string_view key);

// Files of the conversion, relative to the data folder.
inline constexpr std::string_view backup_folder_name = "at-rest-convert.tmp";
inline constexpr std::string_view encrypted_copy_name = "tolvar.sqlite3.enc";
inline constexpr std::string_view attachments_name = "attachments";
// Written into the backup folder once the backup is whole: from then on it
// may hold the only intact copy, and it is put back before it is cleared.
inline constexpr std::string_view backup_complete_name = ".complete";

}  // namespace tolvar::at_rest
