// A thin, error-as-value binding over the SQLite C API.
//
// Connection owns one sqlite3 handle; Statement one prepared statement.
// A statement of a connection goes back to that connection when it is
// dropped, reset and with its bindings cleared, and the next prepare of the
// same text takes it again: compiling costs more than running most of the
// app's statements.
// Parameters bind by position from C++ values (integers, doubles, text,
// blobs, nullptr and optionals of these). Nothing here throws.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/sqlite_error.h"

namespace tolvar::db {

// How a store file is opened: made if missing, URI names allowed, and each
// connection used by one thread at a time.
inline constexpr int store_open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

template <class T = void>
using SqlResult = std::expected<T, SqliteError>;

using Blob = std::vector<std::uint8_t>;

class StatementShelf;

class Statement {
public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    Statement(sqlite3_stmt* stmt, std::shared_ptr<StatementShelf> shelf) : stmt_(stmt), shelf_(std::move(shelf)) {}
    Statement(Statement&& other) noexcept
        : stmt_(std::exchange(other.stmt_, nullptr)), shelf_(std::move(other.shelf_)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    SqlResult<> bind(int index, std::nullptr_t);
    SqlResult<> bind(int index, std::int64_t value);
    SqlResult<> bind(int index, double value);
    SqlResult<> bind(int index, std::string_view value);
    SqlResult<> bind(int index, std::span<const std::uint8_t> value);
    SqlResult<> bind(int index, const Blob& value) { return bind(index, std::span<const std::uint8_t>(value)); }
    SqlResult<> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    SqlResult<> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    SqlResult<> bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t>)
    SqlResult<> bind(int index, T value) { return bind(index, static_cast<std::int64_t>(value)); }
    template <class T>
    SqlResult<> bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, nullptr);
        return bind(index, *value);
    }

    template <class... Args>
    SqlResult<> bind_all(const Args&... args) {
        int index = 0;
        SqlResult<> result;
        ((result = result ? bind(++index, args) : result), ...);
        return result;
    }

    // true while a row is available, false when the statement is done.
    SqlResult<bool> step();
    void reset();

    int column_count() const;
    bool is_null(int column) const;
    std::int64_t int64(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    // Valid until the next step, reset or column read of this statement.
    std::string_view text_view(int column) const;
    std::optional<std::string> optional_text(int column) const;
    std::optional<std::int64_t> optional_int64(int column) const;
    Blob blob(int column) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    // Back to its connection's shelf, or finalized when it has none.
    void release();

    sqlite3_stmt* stmt_ = nullptr;
    std::shared_ptr<StatementShelf> shelf_;
};

// The name a file store is opened at: its folder resolved as the person set
// it, so that a link at the file's own name is all that the open refuses
// (SQLite's NOFOLLOW refuses a link at any part, and an ATTACH inherits the
// refusal). Nothing for a memory store, a URI or a folder that is not there.
std::optional<std::string> unlinked_folder(const std::string& path, int flags);

class Connection {
public:
    Connection() = default;
    Connection(Connection&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)), shelf_(std::move(other.shelf_)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // flags as sqlite3_open_v2; vfs nullptr for the default.
    static SqlResult<Connection> open(const std::string& path, int flags, const char* vfs = nullptr);
    static SqlResult<Connection> open_memory();

    // Runs a batch of statements (comments allowed).
    SqlResult<> exec(std::string_view sql);
    // The first statement of `sql`: one of this text left by an earlier use
    // when there is one (reset, no bindings), else compiled now.
    SqlResult<Statement> prepare(std::string_view sql);

    // Runs one statement with parameters; answers the number of changed rows.
    template <class... Args>
    SqlResult<int> execute(std::string_view sql, const Args&... args) {
        auto stmt = prepare(sql);
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
        while (true) {
            auto more = stmt->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
        }
        return changes();
    }

    // The first column of the first row, if there is a row.
    template <class T, class... Args>
    SqlResult<std::optional<T>> query_value(std::string_view sql, const Args&... args) {
        auto stmt = prepare(sql);
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::optional<T>{};
        std::optional<T> value(column_as<T>(*stmt, 0));
        // A writing statement (INSERT … RETURNING) commits only when it runs
        // to its end: a failed commit must fail the call, not vanish.
        if (!sqlite3_stmt_readonly(stmt->handle())) {
            while (true) {
                auto rest = stmt->step();
                if (!rest) return std::unexpected(rest.error());
                if (!*rest) break;
            }
        }
        return value;
    }

    // Calls row(stmt) for each row; row returns void.
    template <class F, class... Args>
    SqlResult<> for_each(std::string_view sql, F&& row, const Args&... args) {
        auto stmt = prepare(sql);
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
        while (true) {
            auto more = stmt->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            row(*stmt);
        }
    }

    int changes() const;
    std::int64_t last_insert_rowid() const;
    bool autocommit() const;
    SqliteError last_error() const;
    sqlite3* handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }
    void close();

private:
    template <class T>
    static T column_as(const Statement& s, int c) {
        if constexpr (std::is_same_v<T, std::string>) return s.text(c);
        else if constexpr (std::is_same_v<T, double>) return s.real(c);
        else if constexpr (std::is_same_v<T, Blob>) return s.blob(c);
        else if constexpr (std::is_same_v<T, std::optional<std::string>>) return s.optional_text(c);
        else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) return s.optional_int64(c);
        else return static_cast<T>(s.int64(c));
    }

    sqlite3* db_ = nullptr;
    std::shared_ptr<StatementShelf> shelf_;
};

// A transaction that rolls back unless committed. Begun immediate unless
// told otherwise: a deferred one that reads and then writes fails at once
// with "database is locked", without waiting, whenever another connection
// (the engine's, the tool) committed since its first read.
class Transaction {
public:
    static SqlResult<Transaction> begin(Connection& conn, std::string_view begin_sql = "BEGIN IMMEDIATE");
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction(const Transaction&) = delete;
    ~Transaction();
    SqlResult<> commit();
    void rollback();

private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
};

// A named savepoint: released on commit(), rolled back to and released
// otherwise. Outside any transaction begin() opens one, immediate as
// Transaction's, so the savepoint's writes never meet another connection's
// commit; reading() opens a deferred one, for a snapshot that only reads.
class Savepoint {
public:
    static SqlResult<Savepoint> begin(Connection& conn, std::string name);
    static SqlResult<Savepoint> reading(Connection& conn, std::string name);
    Savepoint(Savepoint&& other) noexcept
        : conn_(std::exchange(other.conn_, nullptr)), name_(std::move(other.name_)), outer_(other.outer_) {}
    Savepoint(const Savepoint&) = delete;
    ~Savepoint();
    SqlResult<> commit();

private:
    Savepoint(Connection& conn, std::string name, bool outer) : conn_(&conn), name_(std::move(name)), outer_(outer) {}
    Connection* conn_;
    std::string name_;
    // The savepoint began the transaction, and ends it.
    bool outer_;
};

// Up to n bytes from the start of a database file (fewer when it is shorter),
// read through SQLite's own file layer. A descriptor of our own on a file a
// connection of this process has open must never be closed: that drops every
// POSIX lock the process holds on it, and another process would then take
// the store for unused and remove its write-ahead log from under us.
SqlResult<std::string> read_file_head(const std::string& path, int n);

}  // namespace tolvar::db
