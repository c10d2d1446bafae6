// The at-rest key, its per-run cache, the store-kind test and keyed opens.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "at_rest/at_rest.h"
#include "at_rest/cipher_vfs.h"

namespace tolvar::at_rest {

namespace fs = std::filesystem;

namespace {

// Text and bytes have a lock each, and no function here holds both at once, so there is no lock
// order to keep. The getters hand out copies, so a caller's key outlives a later remember_key.
std::mutex text_mutex;
std::optional<std::string> cached_text;
std::mutex bytes_mutex;
std::optional<FileKey> cached_bytes;

// Gives -1 for anything but a hex digit, which parse_key tests before using the value; 'b' and 'B'
// both give 11.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

AtRestOutcome outcome(AtRestOutcome::Kind kind, std::string detail, std::optional<std::string> code) {
    AtRestOutcome out;
    out.kind = kind;
    out.detail = std::move(detail);
    out.code = std::move(code);
    return out;
}

}  // namespace

std::string AtRestError::debug() const {
    // Indexed by the numeric value of kind, so the order here has to follow the enum's; a new kind
    // needs its name at the same place.
    static constexpr const char* names[] = {"NoKeychain",    "MissingKey", "StoreRead", "PromptRequired",
                                            "ConvertFailed", "CopyFailed", "Damaged",   "OpenFailed",
                                            "RestoreFailed"};
    std::string out = names[static_cast<int>(kind)];
    // Only these two kinds print their text, quoted and with quotes and backslashes escaped: a"b
    // under OpenFailed prints as OpenFailed("a\"b").
    if (kind == Kind::StoreRead || kind == Kind::OpenFailed) {
        out += "(\"";
        for (char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += "\")";
    }
    return out;
}

// Turns the error into the words shown to the person. StoreRead's own text is left out here and
// appears only in debug().
AtRestOutcome AtRestError::as_schema_outcome() const {
    using K = AtRestOutcome::Kind;
    switch (kind) {
        case Kind::NoKeychain:
            return outcome(K::open_failed, "Tolvar couldn't keep an encryption key on this device. Your data is unchanged.",
                    "at_rest_no_keychain");
        case Kind::MissingKey:
            return outcome(K::open_failed, "Tolvar couldn't read the key that protects your data. Your files are unchanged.",
                    "at_rest_missing_key");
        case Kind::StoreRead:
            return outcome(K::open_failed, std::string(unchanged_sentence), "at_rest_store_read_failed");
        case Kind::PromptRequired:
            return outcome(K::open_failed, "Tolvar needs your permission to read the key that protects your data.",
                    "at_rest_key_needs_prompt");
        case Kind::ConvertFailed:
            return outcome(K::migration_failed,
                    "This update couldn't open your data. Your data is unchanged. Reopen the previous version.",
                    std::nullopt);
        case Kind::CopyFailed:
            return outcome(K::open_failed, std::string(unchanged_sentence), "at_rest_copy_failed");
        case Kind::Damaged:
            return outcome(K::corrupted, "Your data file is damaged. Tolvar hasn't changed it.", std::nullopt);
        // The text becomes the detail unchanged, and key_rejected_outcome relies on that to show
        // its own sentence.
        case Kind::OpenFailed: return outcome(K::open_failed, text, "at_rest_open_failed");
        case Kind::RestoreFailed:
            return outcome(K::open_failed,
                           "Tolvar couldn't finish protecting your data and couldn't put the earlier copy back. That copy "
                           "is kept in the folder at-rest-convert.tmp, and the next start puts it back first.",
                           "at_rest_restore_failed");
    }
    return outcome(K::open_failed, text, "at_rest_open_failed");
}

std::optional<std::string> current_db_key() {
    std::lock_guard lock(text_mutex);
    return cached_text;
}

std::optional<FileKey> current_file_key() {
    std::lock_guard lock(bytes_mutex);
    return cached_bytes;
}

// Replaces both cached forms, or clears them when key is empty. Text that does not parse is still
// cached as text, with no bytes beside it.
void remember_key(std::optional<std::string_view> key) {
    std::optional<FileKey> bytes;
    if (key) {
        if (auto parsed = parse_key(*key)) bytes = *parsed;
    }
    {
        std::lock_guard lock(text_mutex);
        // Wiped before the assignment, which could free or reuse the buffer with the old key still
        // in it.
        if (cached_text) OPENSSL_cleanse(cached_text->data(), cached_text->size());
        cached_text = key ? std::optional<std::string>(std::string(*key)) : std::nullopt;
    }
    std::lock_guard lock(bytes_mutex);
    if (cached_bytes) OPENSSL_cleanse(cached_bytes->data(), cached_bytes->size());
    cached_bytes = bytes;
}

AtRestResult<FileKey> parse_key(std::string_view text) {
    // The length check comes first, so the index 2 * i + 1 below never passes 63.
    if (text.size() != 64) return std::unexpected(AtRestError::of(AtRestError::Kind::Damaged));
    FileKey key{};
    for (size_t i = 0; i < 32; ++i) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(AtRestError::of(AtRestError::Kind::Damaged));
        // Two digits make one byte, high half first: "a7" gives 10 * 16 + 7 = 167.
        key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return key;
}

// 0 is a plain SQLite file, 1 is any other content of 16 bytes or more, and 2 is a file that is
// unreadable or shorter. A keyed store starts with its salt and so gives 1, but 1 alone does not
// prove encryption.
int db_header(const fs::path& path) {
    auto head = db::read_file_head(path.string(), 16);
    if (!head || head->size() < 16) return 2;
    // The explicit length keeps the closing zero byte, the 16th of the header, in the comparison.
    return *head == std::string_view("SQLite format 3\0", 16) ? 0 : 1;
}

db::SqlResult<db::Connection> open_db_keyed(const fs::path& path) { return open_db_keyed(path, db::store_open_flags); }

db::SqlResult<db::Connection> open_db_keyed(const fs::path& path, int flags) {
    auto conn = db::Connection::open(path.string(), flags);
    if (!conn) return conn;
    // Plain, empty and very short files are returned without a key, even when one is cached.
    if (db_header(path) != 1) return conn;
    auto key = current_db_key();
    if (!key) return std::unexpected(db::SqliteError{SQLITE_AUTH, "no key is held for this run"});
    std::string sql = "PRAGMA key = 'x''" + *key + "'''";
    auto keyed = conn->exec(sql);
    OPENSSL_cleanse(sql.data(), sql.size());
    // A connection whose key could not be set is dropped here, never handed back unkeyed.
    if (!keyed) return std::unexpected(keyed.error());
    return conn;
}

bool key_rejected(sqlite3* db) { return cipher_vfs::key_rejected(db); }

AtRestOutcome key_rejected_outcome() {
    // Its own words: a wrong key and damage call for different help.
    return AtRestError::open_failed(std::string(key_rejected_sentence)).as_schema_outcome();
}

}  // namespace tolvar::at_rest
