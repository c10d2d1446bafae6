/*
 * Runs each test helper as one call on the shared connection, turning a failed result into a test
 * failure plus a plain fallback value, so tests can use the answers directly. `record` and
 * `remember` go through the ledger and memory functions with a fresh request id, while `exec`,
 * `text` and `count` run raw SQL against the same store to plant or inspect rows.
 */
#include "ledger/fixture.h"

#include "ledger/commitments.h"
#include "memory/remember.h"
#include "support/migrated_store.h"

namespace tolvar::testing {

// `dir` is declared before `db`, so the folder exists when the store is opened in it and outlives
// this handle.
LedgerStore::LedgerStore() : db(std::make_shared<db::ChatDb>(open_migrated_store(dir / "tolvar.sqlite3"))) {}

std::string LedgerStore::record(const std::string& what, const std::string& due, std::optional<std::string> repeat,
                                std::vector<std::string> links, const std::string& to_whom) {
    auto id = call([&](db::Connection& c) {
        return ledger::record_with_repeat(c, what, to_whom, due, links, fresh_request(), repeat);
    });
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id ? *id : "";
}

std::string LedgerStore::remember(const std::string& text) {
    auto id = call([&](db::Connection& c) { return memory::remember(c, text, MemoryKind::assertion, fresh_request()); });
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    // `this->` is needed because the parameter `text` hides the method of that name.
    return this->text("SELECT current_version_id FROM memory WHERE id = '" + id.value_or("") + "'");
}

std::string LedgerStore::memory_of(const std::string& version_id) {
    return text("SELECT memory_id FROM memory_version WHERE id = '" + version_id + "'");
}

void LedgerStore::exec(const std::string& sql) {
    auto done = call([&](db::Connection& c) -> Result<> {
        TRY(c.exec(sql));
        return {};
    });
    EXPECT_TRUE(done) << sql;
}

std::string LedgerStore::text(const std::string& sql) {
    auto v = call([&](db::Connection& c) -> Result<std::string> {
        auto stmt = TRY(c.prepare(sql));
        // The step must run before the column is read. A query with no row also answers "NULL", so
        // callers cannot tell that from a stored null.
        if (!TRY(stmt.step()) || stmt.is_null(0)) return std::string("NULL");
        return stmt.text(0);
    });
    EXPECT_TRUE(v) << sql;
    return v.value_or("");
}

std::int64_t LedgerStore::count(const std::string& sql) {
    // A count is never negative, so -1 cannot be mistaken for a real one.
    auto v = call([&](db::Connection& c) -> Result<std::int64_t> { return TRY(c.query_value<std::int64_t>(sql)).value_or(-1); });
    EXPECT_TRUE(v) << sql;
    return v.value_or(-1);
}

}  // namespace tolvar::testing
