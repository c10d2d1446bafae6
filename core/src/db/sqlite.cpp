#include "db/sqlite.h"

#include <fmt/format.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>

#include "at_rest/cipher_vfs.h"
#include "db/fts_rank.h"
#include "db/fts_snippet.h"
#include "db/search_fold.h"
#include "text.h"

namespace tolvar::db {

std::string SqliteError::text() const { return fmt::format("{} (code {})", message, code); }

namespace {

// SQLite's allocation statistics take a global mutex on every allocation, and
// a schema change allocates a great deal (each ALTER TABLE re-parses the whole
// schema, about a sixth of a store upgrade's time). Nothing here reads them.
// The switch only works before SQLite initialises, hence a static; if
// something initialised it first, this is a refused no-op.
[[maybe_unused]] const int memory_statistics_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

// name_key(text): text::name_key in SQL, for the statements (a migration
// among them) that key a stored name as the program does.
void name_key_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int size = sqlite3_value_bytes(argv[0]);
    const std::string key = text::name_key(std::string_view(bytes ? bytes : "", static_cast<std::size_t>(size)));
    sqlite3_result_text64(ctx, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

SqliteError error_of(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    if (db && (code & 0xff) != (rc & 0xff)) code = rc;
    return SqliteError{code, msg ? msg : sqlite3_errstr(rc), db ? sqlite3_system_errno(db) : 0};
}

SqlResult<> check(sqlite3_stmt* stmt, int rc) {
    if (rc == SQLITE_OK) return {};
    return std::unexpected(error_of(sqlite3_db_handle(stmt), rc));
}

}  // namespace

// The file's name as SQLite is to open it: its folder resolved as the
// person set it, so that refusing every link on the way (NOFOLLOW) refuses
// only one at the file's own name. SQLite resolves the links of the name it
// is given and opens their target, a dangling one made there; the files it
// names from the store's (the log, its index, the journal) it opens refusing
// a link at their names itself. A memory store or a URI is left as given.
std::optional<std::string> unlinked_folder(const std::string& path, int flags) {
    if (path.empty() || path == ":memory:" || path.starts_with("file:") || (flags & SQLITE_OPEN_MEMORY))
        return std::nullopt;
    const std::filesystem::path name(path);
    const std::filesystem::path folder = name.has_parent_path() ? name.parent_path() : std::filesystem::path(".");
    char resolved[PATH_MAX];
    if (!::realpath(folder.c_str(), resolved)) return std::nullopt;
    return (std::filesystem::path(resolved) / name.filename()).string();
}

// The idle statements of one connection, the most recently used last, keyed
// by their own text (which SQLite keeps until they are finalized). Bounded,
// so texts built per call cannot grow it for ever: the least recently used
// is finalized first. Once the connection closes, what comes back is
// finalized.
class StatementShelf {
public:
    static constexpr std::size_t capacity = 256;

    sqlite3_stmt* take(std::string_view sql) {
        const auto hash = std::hash<std::string_view>{}(sql);
        std::lock_guard lock(mutex_);
        for (auto i = idle_.size(); i-- > 0;) {
            if (idle_[i].hash != hash || idle_[i].sql != sql) continue;
            auto* stmt = idle_[i].stmt;
            idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
            return stmt;
        }
        return nullptr;
    }

    void put(sqlite3_stmt* stmt) {
        // Reset first: a statement left mid-rows would hold its read open.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        const char* text = sqlite3_sql(stmt);
        sqlite3_stmt* dropped = stmt;
        if (text) {
            const std::string_view sql(text);
            std::lock_guard lock(mutex_);
            if (!closed_) {
                dropped = nullptr;
                if (idle_.size() >= capacity) {
                    dropped = idle_.front().stmt;
                    idle_.erase(idle_.begin());
                }
                idle_.push_back({std::hash<std::string_view>{}(sql), sql, stmt});
            }
        }
        sqlite3_finalize(dropped);
    }

    void close() {
        std::vector<Idle> idle;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            idle.swap(idle_);
        }
        for (const auto& entry : idle) sqlite3_finalize(entry.stmt);
    }

private:
    struct Idle {
        std::size_t hash;
        std::string_view sql;
        sqlite3_stmt* stmt;
    };
    std::mutex mutex_;
    bool closed_ = false;
    std::vector<Idle> idle_;
};

void Statement::release() {
    if (!stmt_) return;
    if (shelf_) shelf_->put(stmt_);
    else sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    shelf_.reset();
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        stmt_ = std::exchange(other.stmt_, nullptr);
        shelf_ = std::move(other.shelf_);
    }
    return *this;
}

Statement::~Statement() { release(); }

SqlResult<> Statement::bind(int i, std::nullptr_t) { return check(stmt_, sqlite3_bind_null(stmt_, i)); }
SqlResult<> Statement::bind(int i, std::int64_t v) { return check(stmt_, sqlite3_bind_int64(stmt_, i, v)); }
SqlResult<> Statement::bind(int i, double v) { return check(stmt_, sqlite3_bind_double(stmt_, i, v)); }
SqlResult<> Statement::bind(int i, std::string_view v) {
    return check(stmt_, sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
SqlResult<> Statement::bind(int i, std::span<const std::uint8_t> v) {
    return check(stmt_, sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT));
}

SqlResult<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_of(sqlite3_db_handle(stmt_), rc));
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
std::int64_t Statement::int64(int c) const { return sqlite3_column_int64(stmt_, c); }
double Statement::real(int c) const { return sqlite3_column_double(stmt_, c); }
std::string Statement::text(int c) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
    return p ? std::string(p, sqlite3_column_bytes(stmt_, c)) : std::string();
}
std::string_view Statement::text_view(int c) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
    return p ? std::string_view(p, sqlite3_column_bytes(stmt_, c)) : std::string_view();
}
std::optional<std::string> Statement::optional_text(int c) const {
    if (is_null(c)) return std::nullopt;
    return text(c);
}
std::optional<std::int64_t> Statement::optional_int64(int c) const {
    if (is_null(c)) return std::nullopt;
    return int64(c);
}
Blob Statement::blob(int c) const {
    auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, c));
    return p ? Blob(p, p + sqlite3_column_bytes(stmt_, c)) : Blob();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        shelf_ = std::move(other.shelf_);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    // Statements still in use are finalized as they come back; SQLite frees
    // the handle after the last of them.
    if (shelf_) shelf_->close();
    shelf_.reset();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

SqlResult<Connection> Connection::open(const std::string& path, int flags, const char* vfs) {
    // The encrypting VFS must be SQLite's default before any file is opened,
    // or "PRAGMA key" would be ignored and pages written in the clear.
    at_rest::cipher_vfs::install();
    sqlite3* db = nullptr;
    const auto named = unlinked_folder(path, flags);
    if (named) flags |= SQLITE_OPEN_NOFOLLOW;
    int rc = sqlite3_open_v2(named.value_or(path).c_str(), &db, flags, vfs);
    if (rc != SQLITE_OK) {
        SqliteError error = error_of(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(error);
    }
    sqlite3_extended_result_codes(db, 1);
    if (rc = fts_snippet::install(db); rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return std::unexpected(SqliteError{rc, "the full-text snippet function could not be registered"});
    }
    if (rc = fts_rank::install(db); rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return std::unexpected(SqliteError{rc, "the full-text ranking function could not be registered"});
    }
    if (rc = search_fold::install(db); rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return std::unexpected(SqliteError{rc, "the search folding function could not be registered"});
    }
    if (rc = sqlite3_create_function_v2(db, "name_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                        name_key_function, nullptr, nullptr, nullptr);
        rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return std::unexpected(SqliteError{rc, "the name key function could not be registered"});
    }
    Connection conn;
    conn.db_ = db;
    conn.shelf_ = std::make_shared<StatementShelf>();
    return conn;
}

SqlResult<Connection> Connection::open_memory() {
    return open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY);
}

SqlResult<> Connection::exec(std::string_view sql) {
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc == SQLITE_OK) return {};
    SqliteError error{sqlite3_extended_errcode(db_), err ? err : sqlite3_errstr(rc)};
    sqlite3_free(err);
    return std::unexpected(error);
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
    if (shelf_)
        if (auto* kept = shelf_->take(sql)) return Statement(kept, shelf_);
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    // Shelved only when its own text is the one asked for, so that a later
    // prepare of that text can find it (a text holding more than one
    // statement, or trailing after its semicolon, never would).
    const char* own = stmt ? sqlite3_sql(stmt) : nullptr;
    if (!own || std::string_view(own) != sql) return Statement(stmt);
    return Statement(stmt, shelf_);
}

int Connection::changes() const { return sqlite3_changes(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
SqliteError Connection::last_error() const { return SqliteError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)}; }

SqlResult<Transaction> Transaction::begin(Connection& conn, std::string_view begin_sql) {
    if (auto r = conn.exec(begin_sql); !r) return std::unexpected(r.error());
    return Transaction(conn);
}

Transaction::~Transaction() { rollback(); }

SqlResult<> Transaction::commit() {
    if (!conn_) return {};
    auto r = conn_->exec("COMMIT");
    if (r) conn_ = nullptr;
    return r;
}

void Transaction::rollback() {
    if (!conn_) return;
    if (!conn_->autocommit()) (void)conn_->exec("ROLLBACK");
    conn_ = nullptr;
}

SqlResult<Savepoint> Savepoint::begin(Connection& conn, std::string name) {
    if (!conn.autocommit()) return reading(conn, std::move(name));
    if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    return Savepoint(conn, std::move(name), true);
}

SqlResult<Savepoint> Savepoint::reading(Connection& conn, std::string name) {
    if (auto r = conn.exec(fmt::format("SAVEPOINT \"{}\"", name)); !r) return std::unexpected(r.error());
    return Savepoint(conn, std::move(name), false);
}

Savepoint::~Savepoint() {
    if (!conn_) return;
    if (!outer_) {
        (void)conn_->exec(fmt::format("ROLLBACK TO \"{}\"; RELEASE \"{}\"", name_, name_));
    } else if (!conn_->autocommit()) {
        (void)conn_->exec("ROLLBACK");
    }
}

SqlResult<> Savepoint::commit() {
    if (!conn_) return {};
    auto r = conn_->exec(outer_ ? std::string("COMMIT") : fmt::format("RELEASE \"{}\"", name_));
    if (r) conn_ = nullptr;
    return r;
}

SqlResult<std::string> read_file_head(const std::string& path, int n) {
    // SQLite's file layer keeps a closed file's descriptor open while the
    // process holds locks on it, so this open and close touch no lock. A file
    // never given a key passes through the encrypting layer as it is.
    // Never through a link at the name: what it leads to is no store's file.
    auto conn = Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
    if (!conn) return std::unexpected(conn.error());
    sqlite3_file* file = nullptr;
    int rc = sqlite3_file_control(conn->handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file);
    if (rc != SQLITE_OK || !file || !file->pMethods) return std::unexpected(SqliteError{SQLITE_CANTOPEN, "no file"});
    sqlite3_int64 size = 0;
    if ((rc = file->pMethods->xFileSize(file, &size)) != SQLITE_OK) return std::unexpected(error_of(nullptr, rc));
    std::string bytes(static_cast<std::size_t>(std::min<sqlite3_int64>(size, n)), '\0');
    if (bytes.empty()) return bytes;
    rc = file->pMethods->xRead(file, bytes.data(), static_cast<int>(bytes.size()), 0);
    if (rc != SQLITE_OK) return std::unexpected(error_of(nullptr, rc));
    return bytes;
}

}  // namespace tolvar::db
