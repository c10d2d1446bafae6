#include "schema/open.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include "failure_injection.h"
#include "regular_file.h"
#include "memory/profile.h"
#include "memory/rules.h"
#include "schema/header.h"
#include "schema/integrity.h"

namespace tolvar::schema {

struct EmbeddedFile { std::string_view name; std::string_view bytes; };
extern const EmbeddedFile embedded_migrations[];
extern const std::size_t embedded_migrations_count;
// What the embedded migrations build, taken at build time (tolvar-schema-snapshot).
extern const std::string_view snapshot_statements[];
extern const std::size_t snapshot_statements_count;
extern const std::size_t snapshot_version;

namespace fs = std::filesystem;

namespace {

// Upgrades from below these versions also rebuild the memory profile and run
// the checks that guard the memory time columns and the document tables.
constexpr std::int64_t profile_rebuild_below = 16;
constexpr std::int64_t upgrade_checks_below = 42;
// Upgrades from below this version make shown the memory text stored before
// the shown-text rule held it; a list that stops short of it leaves it.
constexpr std::int64_t shown_text_below = 76;

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path p = path;
    p += std::string(suffix);
    return p;
}

// Only a file of its own is the restore marker: a FIFO, folder or link
// planted at its name is no crash's trace, and is looked at without being
// waited on.
bool marker_present(const fs::path& marker) {
    return open_regular_file(marker, std::nullopt, LastLink::refuse).has_value();
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

std::string io_text(const fs::path& p, const std::error_code& ec) { return fmt::format("{}: {}", p.string(), ec.message()); }

SchemaError open_error(db::SqliteError e) { return SchemaError{SchemaError::Open{std::move(e)}}; }
SchemaError migration_error(db::SqliteError e) { return SchemaError{SchemaError::Migration{std::move(e)}}; }
SchemaError migration_error(std::string text) { return SchemaError{SchemaError::Migration{std::move(text)}}; }
SchemaError header_error(std::string text) { return SchemaError{SchemaError::Header{std::move(text)}}; }

// A key is the hex form of the 32-byte at-rest key and nothing else. Any
// other text is refused instead of being taken as "no key": that reading
// would open, or create, a plaintext store without anyone noticing. Only hex
// digits ever reach the key pragma's text.
std::expected<std::optional<std::string>, SchemaError> checked_key(std::optional<std::string_view> key) {
    if (!key) return std::optional<std::string>{};
    if (key->size() != 64)
        return std::unexpected(open_error(
            {SQLITE_MISUSE, fmt::format("the at-rest key must be 64 hexadecimal digits, not {} characters", key->size())}));
    for (char c : *key) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return std::unexpected(open_error({SQLITE_MISUSE, "the at-rest key must be 64 hexadecimal digits"}));
    }
    return std::optional<std::string>(std::string(*key));
}

// Hands the raw key to the encryption layer as "PRAGMA key" with x'…'. Plain
// SQLite ignores an unknown pragma without a word, so the key counts as taken
// only when the layer answers "ok"; otherwise the open stops here rather than
// write pages in the clear.
std::expected<void, SchemaError> apply_key(db::Connection& conn, const std::string& key) {
    auto stmt = conn.prepare(fmt::format("PRAGMA key = \"x'{}'\"", key));
    if (!stmt) return std::unexpected(open_error(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(open_error(row.error()));
    if (!*row || stmt->text(0) != "ok")
        return std::unexpected(open_error({SQLITE_MISUSE, "the store's encryption layer did not take the key"}));
    return {};
}

// The main file as the kernel describes it. Every write to it, a rename onto
// the path or a change of its times moves ctime, which no program can set
// back, so an unchanged stamp means unchanged bytes.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool keyed = false;
    bool operator==(const FileStamp&) const = default;
};

// Looked at without following a link at the name (a link's target is not
// the store, whatever its stamp), and without an open of our own: closing
// any descriptor of the store drops the locks this process's connections
// hold on it.
std::optional<FileStamp> stamp_of(const fs::path& path, bool keyed) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return FileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim), keyed};
}

// A write in the same clock tick as the stamp could leave its times as they
// were, so a stamp counts only once its times lie well in the past: a whole
// second's file system gets two seconds, others a tenth.
bool settled(const FileStamp& stamp) {
    using namespace std::chrono;
    const std::int64_t newest = std::max(stamp.mtime_ns, stamp.ctime_ns);
    const bool whole_seconds = stamp.mtime_ns % 1'000'000'000 == 0 && stamp.ctime_ns % 1'000'000'000 == 0;
    const std::int64_t margin = whole_seconds ? 2'000'000'000 : 100'000'000;
    const std::int64_t now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return now - newest > margin;
}

// The last store this process checked and found sound, as its main file stood
// then. Later opens of that file skip the full check while the stamp holds:
// this process's own connections write only to the log (whose frames SQLite
// takes only with their checksums), and the instance lock keeps any other
// copy of the app off the folder, so nothing that could damage the main file
// can reach it without moving the stamp.
std::mutex checked_mutex;
std::optional<FileStamp> checked_store;
#ifdef TOLVAR_TEST_HOOKS
std::atomic<std::uint64_t> checks_run{0};
#endif

std::expected<void, SchemaError> check_integrity(db::Connection& conn, const fs::path& path, bool keyed) {
    const auto before = stamp_of(path, keyed);
    {
        std::lock_guard lock(checked_mutex);
        if (before && checked_store == before) return {};
        checked_store.reset();
    }
#ifdef TOLVAR_TEST_HOOKS
    checks_run.fetch_add(1, std::memory_order_relaxed);
#endif
    // The check looks every index entry up in its table: with the default
    // page cache a large store is read many times over, every page decrypted
    // again. This connection closes right after, and its cache with it.
    (void)conn.exec("PRAGMA cache_size = -65536");
    auto verdict = classify_integrity(conn.query_value<std::string>("PRAGMA integrity_check"), keyed);
    if (!verdict) return verdict;
    const auto after = stamp_of(path, keyed);
    if (before && after == before && settled(*after)) {
        std::lock_guard lock(checked_mutex);
        checked_store = after;
    }
    return verdict;
}

// Waits out another process's lock as the writing connection does.
db::SqlResult<db::Connection> open_read_only(const fs::path& path) {
    auto conn = db::Connection::open(path.string(),
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
    if (!conn) return conn;
    if (auto r = conn->exec("PRAGMA busy_timeout = 5000"); !r) return std::unexpected(r.error());
    return conn;
}

// The store and its log copied by the descriptor that was checked, never
// through a link nor waited on, and over whatever stands at the target's
// name: the main file has no bound but that it is a file, the log the bound
// any log of this store has. Missing, when the source is.
enum class Copied { yes, missing };
std::expected<Copied, std::string> copy_over(const fs::path& from, const fs::path& to, std::optional<std::uint64_t> bound) {
    auto copied = copy_regular_file(from, to, bound);
    if (copied) return Copied::yes;
    const NotRegular& why = copied.error().why;
    if (copied.error().at_source && why.kind == NotRegularKind::missing) return Copied::missing;
    if (!copied.error().at_source) return std::unexpected(io_text(to, std::error_code(why.os_error, std::generic_category())));
    if (why.kind == NotRegularKind::unreadable) return std::unexpected(io_text(from, std::error_code(why.os_error, std::generic_category())));
    return std::unexpected(fmt::format("{} is {}", from.string(), describe(why)));
}

void delete_copies(const fs::path& path) {
    remove_quietly(copy_path(path));
    remove_quietly(copy_wal_path(path));
}

// Puts the pre-migration copy back: each live file becomes its copy, or goes
// when there was no copy of it. The first error ends the restore.
std::expected<void, std::string> restore_from_copy(const fs::path& path) {
    remove_quietly(shm_path(path));
    const std::array<std::tuple<fs::path, fs::path, std::optional<std::uint64_t>>, 2> pairs{
        {{path, copy_path(path), std::nullopt}, {wal_path(path), copy_wal_path(path), wal_limit}}};
    for (const auto& [live, copy, bound] : pairs) {
        auto copied = copy_over(copy, live, bound);
        if (!copied) return std::unexpected(copied.error());
        std::error_code ec;
        if (*copied == Copied::missing && !fs::remove(live, ec) && ec) return std::unexpected(io_text(live, ec));
    }
    return {};
}

std::expected<void, std::string> take_copies(const fs::path& path) {
    const std::array<std::tuple<fs::path, fs::path, std::optional<std::uint64_t>>, 2> pairs{
        {{path, copy_path(path), std::nullopt}, {wal_path(path), copy_wal_path(path), wal_limit}}};
    for (const auto& [live, copy, bound] : pairs) {
        if (auto r = copy_over(live, copy, bound); !r) {
            delete_copies(path);
            return std::unexpected(r.error());
        }
    }
    return {};
}

using CheckFailure = std::variant<db::SqliteError, UpgradeCheckFailed>;

std::expected<void, CheckFailure> expect_count(db::Connection& conn, const std::string& sql, std::int64_t wanted,
                                               std::string failure) {
    auto count = conn.query_value<std::int64_t>(sql);
    if (!count) return std::unexpected(CheckFailure(count.error()));
    if (count->value_or(-1) != wanted) return std::unexpected(CheckFailure(UpgradeCheckFailed{std::move(failure)}));
    return {};
}

// What an upgrade from before the memory time columns and the document tables
// must leave behind: the columns present and filled, no dangling supersession,
// and document search tables that exist and are empty.
std::expected<void, CheckFailure> run_upgrade_checks(db::Connection& conn) {
    for (std::string_view column : {"valid_from", "valid_to", "recorded_at", "superseded_by", "source"}) {
        auto r = expect_count(conn,
                              fmt::format("SELECT count(*) FROM pragma_table_info('memory') WHERE name = '{}'", column),
                              1, fmt::format("memory.{} is missing", column));
        if (!r) return r;
    }
    if (auto r = expect_count(conn, "SELECT count(*) FROM memory WHERE recorded_at IS NULL OR valid_from IS NULL", 0,
                              "a memory has no recorded_at or valid_from");
        !r)
        return r;
    if (auto r = expect_count(conn,
                              "SELECT count(*) FROM memory m WHERE m.superseded_by IS NOT NULL AND NOT EXISTS "
                              "(SELECT 1 FROM memory s WHERE s.id = m.superseded_by)",
                              0, "superseded_by names a memory that is not there");
        !r)
        return r;
    for (std::string_view table : {"document_passage", "document_search"}) {
        auto r = expect_count(conn, fmt::format("SELECT count(*) FROM sqlite_master WHERE name = '{}'", table), 1,
                              fmt::format("{} is missing", table));
        if (!r) return r;
    }
    for (std::string_view sql : {"SELECT count(*) FROM document_passage", "SELECT count(*) FROM document_search_docsize"}) {
        auto r = expect_count(conn, std::string(sql), 0, "the document search tables are not empty");
        if (!r) return r;
    }
    return {};
}

std::expected<void, SchemaError> apply_pragmas(db::Connection& conn, const std::optional<std::string>& key) {
    // First of all: another process on the same store (a second instance,
    // the developer tool) may hold its lock for a moment while this
    // connection reads its first pages.
    if (auto r = conn.exec("PRAGMA busy_timeout = 5000"); !r) return std::unexpected(open_error(r.error()));
    if (key) {
        if (auto r = apply_key(conn, *key); !r) return r;
    }
    if (auto r = conn.exec("PRAGMA foreign_keys = ON"); !r) return std::unexpected(open_error(r.error()));
    // journal_mode answers with a row; the answer is read, not compared.
    auto mode = conn.query_value<std::string>("PRAGMA journal_mode = WAL");
    if (!mode) return std::unexpected(open_error(mode.error()));
    if (auto r = conn.exec("PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY;"); !r)
        return std::unexpected(open_error(r.error()));
    // An encrypted page costs a decryption each time it is read back into
    // the cache and two cipher passes each time a checkpoint copies it, so
    // the cache holds 64 MiB (not 2) and the log checkpoints every 4,000
    // pages (not 1,000): hot pages are copied once, not four times. Memory
    // mapping stays off; keyed pages are never mapped.
    if (auto r = conn.exec("PRAGMA cache_size = -65536; PRAGMA wal_autocheckpoint = 4000;"); !r)
        return std::unexpected(open_error(r.error()));
    return {};
}

void roll_back(db::Connection& conn) {
    if (!conn.autocommit()) (void)conn.exec("ROLLBACK");
}

// A brand-new store (version 0 and not one schema object) on the embedded
// list is created from the snapshot: the same tables, rows, indexes, views
// and triggers as replaying every migration, without the schema reloads each
// ALTER TABLE costs. Any other store, or another list, replays migrations.
// Answers whether the snapshot was applied; runs inside the upgrade's
// transaction, so a failure here rolls back like a failed migration.
std::expected<bool, SchemaError> from_snapshot(db::Connection& conn, std::int64_t from,
                                               std::span<const std::string_view> list) {
    auto embedded = migrations();
    if (from != 0 || list.data() != embedded.data() || list.size() != embedded.size() ||
        snapshot_version != list.size())
        return false;
    auto objects = conn.query_value<std::int64_t>("SELECT count(*) FROM sqlite_master");
    if (!objects) return std::unexpected(migration_error(objects.error()));
    if (objects->value_or(-1) != 0) return false;
    for (std::size_t i = 0; i < snapshot_statements_count; ++i) {
        if (i == snapshot_statements_count / 2 && failure_injection::fail_at("schema::upgrade::snapshot"))
            return std::unexpected(migration_error(db::SqliteError{SQLITE_ERROR, "schema snapshot: injected failure"}));
        if (auto r = conn.exec(snapshot_statements[i]); !r) {
            db::SqliteError e = r.error();
            e.message = fmt::format("schema snapshot: {}", e.message);
            return std::unexpected(migration_error(std::move(e)));
        }
    }
    return true;
}

std::expected<void, SchemaError> upgrade(db::Connection& conn, std::int64_t from,
                                         std::span<const std::string_view> list) {
    if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(migration_error(r.error()));
    auto fail = [&](SchemaError e) -> std::expected<void, SchemaError> {
        roll_back(conn);
        return std::unexpected(std::move(e));
    };
    auto snapshot = from_snapshot(conn, from, list);
    if (!snapshot) return fail(snapshot.error());
    // The profile rebuild and the upgrade checks below still run as for any
    // store coming from version 0.
    const std::size_t first = *snapshot ? list.size() : static_cast<std::size_t>(from);
    for (std::size_t i = first; i < list.size(); ++i) {
        if (auto r = conn.exec(list[i]); !r) {
            db::SqliteError e = r.error();
            e.message = fmt::format("migration {}: {}", i + 1, e.message);
            return fail(migration_error(std::move(e)));
        }
    }
    bool rebuild_profile = from < profile_rebuild_below;
    if (from < shown_text_below && static_cast<std::int64_t>(list.size()) >= shown_text_below) {
        auto changed = memory::make_stored_text_shown(conn);
        if (!changed) return fail(migration_error(changed.error().message()));
        // The profile quotes the wordings it was built from.
        rebuild_profile = rebuild_profile || *changed > 0;
    }
    if (rebuild_profile) {
        if (auto r = memory::profile::rebuild(conn); !r) return fail(migration_error(r.error().message()));
    }
    if (from < upgrade_checks_below) {
        if (auto r = run_upgrade_checks(conn); !r) {
            if (auto* sqlite = std::get_if<db::SqliteError>(&r.error())) return fail(migration_error(*sqlite));
            return fail(migration_error(std::get<UpgradeCheckFailed>(r.error()).message()));
        }
    }
    // The version is written once, at the end, so a partial upgrade never
    // claims a version it does not have.
    if (auto r = conn.exec(fmt::format("PRAGMA user_version = {}", list.size())); !r)
        return fail(migration_error(r.error()));
    failure_injection::kill_at("schema::upgrade::before_commit");
    if (auto r = conn.exec("COMMIT"); !r) return fail(migration_error(r.error()));
    return {};
}

std::vector<std::string_view> embedded_texts() {
    std::vector<std::string_view> texts;
    texts.reserve(embedded_migrations_count);
    for (std::size_t i = 0; i < embedded_migrations_count; ++i) texts.push_back(embedded_migrations[i].bytes);
    return texts;
}

}  // namespace

// The one place that decides what an integrity check's answer means. Its own
// verdicts are damage; so are "malformed" and "not a database" on a plain
// store. On a keyed store "not a database" is what a wrong key looks like,
// so it is an open failure, not damage.
std::expected<void, SchemaError> classify_integrity(const db::SqlResult<std::optional<std::string>>& answer,
                                                    bool keyed) {
    if (answer) {
        std::string text = answer->value_or("no answer");
        if (text == "ok") return {};
        return std::unexpected(SchemaError{SchemaError::Integrity{text}});
    }
    int primary = answer.error().primary();
    if (primary == SQLITE_CORRUPT || (primary == SQLITE_NOTADB && !keyed))
        return std::unexpected(SchemaError{SchemaError::Integrity{answer.error().message}});
    return std::unexpected(open_error(answer.error()));
}

fs::path wal_path(const fs::path& path) { return with_suffix(path, "-wal"); }
fs::path shm_path(const fs::path& path) { return with_suffix(path, "-shm"); }
fs::path copy_path(const fs::path& path) { return with_suffix(path, ".pre-migrate"); }
fs::path copy_wal_path(const fs::path& path) { return with_suffix(path, ".pre-migrate-wal"); }
fs::path restore_marker_path(const fs::path& path) { return with_suffix(path, ".pre-migrate-restore"); }

std::span<const std::string_view> migrations() {
    static const std::vector<std::string_view> texts = embedded_texts();
    return texts;
}

std::int64_t current_version() { return static_cast<std::int64_t>(migrations().size()); }

std::expected<db::Connection, SchemaError> open_with_key(const fs::path& path, std::optional<std::string_view> key) {
    return open_with_key(path, key, migrations());
}

std::expected<db::Connection, SchemaError> open_with_key(const fs::path& path, std::optional<std::string_view> key,
                                                         std::span<const std::string_view> list) {
    const auto supported = static_cast<std::int64_t>(list.size());
    auto checked = checked_key(key);
    if (!checked) return std::unexpected(checked.error());
    const std::optional<std::string>& given_key = *checked;

    // 1. A restore that a crash cut short is finished before anything else.
    const fs::path marker = restore_marker_path(path);
    if (marker_present(marker)) {
        // The marker stays, so the next open tries again.
        if (auto r = restore_from_copy(path); !r)
            return std::unexpected(header_error(fmt::format(
                "{} ({}). It will try again at the next start.", restore_failed_opening, r.error())));
        delete_copies(path);
        remove_quietly(marker);
    }

    // 2. Classify the file. It is looked at without following a link and
    // read and sized through SQLite's own file layer, never opened here:
    // closing a descriptor of the store would drop the locks this process's
    // connections hold on it.
    enum class Route { new_keyed, plain, encrypted } route = Route::plain;
    struct stat st {};
    const bool present = ::lstat(path.c_str(), &st) == 0;
    if (!present && errno != ENOENT)
        return std::unexpected(header_error(io_text(path, std::error_code(errno, std::generic_category()))));
    if (present && !S_ISREG(st.st_mode)) {
        const NotRegular found{S_ISLNK(st.st_mode) ? NotRegularKind::link : kind_of_mode(st.st_mode)};
        return std::unexpected(header_error(fmt::format("{} is {}", path.string(), describe(found))));
    }
    // The first bytes, as many as there are: none is an empty file.
    std::string head;
    if (present) {
        auto read = db::read_file_head(path.string(), 16);
        if (!read) return std::unexpected(open_error(read.error()));
        head = std::move(*read);
    }
    if (!present || head.empty()) {
        route = given_key ? Route::new_keyed : Route::plain;
    } else if (given_key) {
        route = (head.size() == 16 && head != plain_header) ? Route::encrypted : Route::plain;
    }
    const bool keyed = route != Route::plain;

    // 3. Read the version, and check an existing store before touching it.
    std::int64_t version = 0;
    bool existing = false;
    if (route == Route::plain) {
        auto read = read_plain_version(path);
        if (!read) return std::unexpected(header_error(read.error()));
        version = *read;
        if (version > supported) return std::unexpected(SchemaError{SchemaError::NewerThanSupported{version, supported}});
        if (version < 0) return std::unexpected(SchemaError{SchemaError::InvalidVersion{version}});
        existing = !head.empty();
        if (existing) {
            auto conn = open_read_only(path);
            if (!conn) return std::unexpected(open_error(conn.error()));
            if (auto r = check_integrity(*conn, path, false); !r) return std::unexpected(r.error());
        }
    } else if (route == Route::encrypted) {
        existing = true;
        auto conn = open_read_only(path);
        if (!conn) return std::unexpected(open_error(conn.error()));
        if (auto r = apply_key(*conn, *given_key); !r) return std::unexpected(r.error());
        if (auto r = check_integrity(*conn, path, true); !r) return std::unexpected(r.error());
        auto read = conn->query_value<std::int64_t>("PRAGMA user_version");
        if (!read) return std::unexpected(open_error(read.error()));
        version = read->value_or(0);
        if (version < 0) return std::unexpected(SchemaError{SchemaError::InvalidVersion{version}});
        if (version > supported) return std::unexpected(SchemaError{SchemaError::NewerThanSupported{version, supported}});
    }

    // 5. The byte copy that an upgrade's failure is undone from.
    bool copies = false;
    if (existing) {
        if (!marker_present(marker)) delete_copies(path);
        if (version < supported) {
            if (auto r = take_copies(path); !r) return std::unexpected(header_error(r.error()));
            copies = true;
            failure_injection::kill_at("schema::upgrade::after_copy");
        }
    }

    // 9. From here on, a failure puts the copy back before it is returned.
    db::Connection conn;
    auto fail = [&](SchemaError error) -> std::expected<db::Connection, SchemaError> {
        conn.close();
        if (copies) {
            // Written without waiting on what sits at its name; should it fail,
            // the copy is still put back now, only a crash during it unmarked.
            (void)write_regular_file(marker, {});
            if (restore_from_copy(path)) {
                delete_copies(path);
                remove_quietly(marker);
            }
        }
        return std::unexpected(std::move(error));
    };

    // 6. Open for writing and set the connection's pragmas.
    // A link swapped in at the name since it was looked at is refused, never opened through.
    auto opened = db::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                          SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
    if (!opened) return fail(open_error(opened.error()));
    conn = std::move(*opened);
    if (auto r = apply_pragmas(conn, keyed ? given_key : std::nullopt); !r) return fail(r.error());

    // 7–8. Upgrade when behind.
    if (version < supported) {
        if (auto r = upgrade(conn, version, list); !r) return fail(r.error());
    }

    // 10.
    if (copies) delete_copies(path);
    return conn;
}

#ifdef TOLVAR_TEST_HOOKS
std::uint64_t integrity_checks_run() { return checks_run.load(std::memory_order_relaxed); }
#endif

std::uint64_t pre_migration_copy_bytes(const fs::path& path) {
    auto version = read_plain_version(path);
    if (!version || *version < 0 || *version >= current_version()) return 0;
    std::uint64_t total = 0;
    // What the copy would take: only a file of its own at each name, never
    // what a link there leads to; looked at, not opened, as the stamp is.
    for (const fs::path& p : {path, wal_path(path)}) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

}  // namespace tolvar::schema
