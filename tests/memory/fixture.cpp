/*
 * Opens a migrated store in a temporary folder, plain or encrypted, and gives tests short ways to
 * write to it and read it back. The helpers go through run(), which fails the test on an error and
 * still returns a result, so each one picks its own fallback value. The encrypted form also
 * remembers its key outside the object, and the destructor takes that back.
 */
#include "memory/fixture.h"

#include "at_rest/at_rest.h"
#include "memory/remember.h"
#include "schema/open.h"
#include "support/migrated_store.h"

namespace tolvar::testing {

MemoryStore::MemoryStore() : path(dir / "tolvar.sqlite3"), db(std::make_shared<db::ChatDb>(open_migrated_store(path))) {}

namespace {
const std::string store_key_hex(64, 'c');
}

MemoryStore::MemoryStore(Encrypted) : path(dir / "tolvar.sqlite3"), keyed_(true) {
    at_rest::remember_key(store_key_hex);
    auto conn = schema::open_with_key(path, store_key_hex);
    EXPECT_TRUE(conn.has_value());
    db = std::make_shared<db::ChatDb>(std::move(*conn));
}

db::Connection MemoryStore::second_connection() const {
    auto conn = schema::open_with_key(path, keyed_ ? std::optional<std::string_view>(store_key_hex) : std::nullopt);
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().message());
    return std::move(*conn);
}

MemoryStore::~MemoryStore() {
    // Only a keyed store clears the remembered key; a plain one never set it.
    if (keyed_) at_rest::remember_key(std::nullopt);
}

std::string MemoryStore::remember(const std::string& text, MemoryKind kind) {
    // The counter gives each call its own request id, fixture-1, then fixture-2, so two calls with
    // the same text are still separate requests.
    auto request = "fixture-" + std::to_string(++next_request_);
    auto id = run([&](db::Connection& c) { return memory::remember(c, text, kind, request); });
    return id ? *id : "";
}

void MemoryStore::exec(const std::string& sql) {
    run([&](db::Connection& c) -> Result<> {
        TRY(c.exec(sql));
        return {};
    });
}

std::string MemoryStore::text(const std::string& sql) {
    auto v = run([&](db::Connection& c) -> Result<std::string> {
        auto stmt = TRY(c.prepare(sql));
        // A query without rows and a NULL in the first column both read as NULL.
        if (!TRY(stmt.step()) || stmt.is_null(0)) return std::string("NULL");
        return stmt.text(0);
    });
    return v ? *v : "";
}

std::int64_t MemoryStore::count(const std::string& sql) {
    auto v = run([&](db::Connection& c) -> Result<std::int64_t> {
        // -1 stands for a query with no value as well as for one that failed, so neither can pass
        // for a count of zero.
        return TRY(c.query_value<std::int64_t>(sql)).value_or(-1);
    });
    return v ? *v : -1;
}

}  // namespace tolvar::testing
