/*
 * Opens the database the network tests run on and writes test data straight into it. A path that
 * already exists is reopened with no key passed, any other path gets a new migrated store, and
 * both come back as a shared ChatDb. The two writers reach the connection through with_conn, and a
 * failure in these functions ends the process, so callers have no result to check.
 */
#include "network/fixture.h"

#include "schema/open.h"
#include "support/migrated_store.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tolvar::testing {

namespace {

// A string_view need not end in a null, so %.*s prints each one by its length.
[[noreturn]] void fail(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "network fixture: %.*s: %.*s\n", int(what.size()), what.data(), int(detail.size()),
                 detail.data());
    std::abort();
}

}  // namespace

db::SharedChatDb open_network_store(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        auto conn = schema::open_with_key(path, std::nullopt);
        if (!conn) fail("open", conn.error().message());
        return std::make_shared<db::ChatDb>(std::move(*conn));
    }
    return std::make_shared<db::ChatDb>(open_migrated_store(path));
}

void put_setting(db::ChatDb& db, std::string_view key, std::string_view value_json) {
    auto done = db.with_conn([&](db::Connection& conn) -> Result<int> {
        auto changed = conn.execute(
            "INSERT INTO setting (key, value_json, updated_at) VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')) "
            "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json",
            key, value_json);
        if (!changed) return std::unexpected(CoreError(changed.error()));
        return *changed;
    });
    if (!done) fail("put setting", done.error().message());
}

void exec_sql(db::ChatDb& db, std::string_view sql) {
    auto done = db.with_conn([&](db::Connection& conn) -> Result<> {
        if (auto r = conn.exec(sql); !r) return std::unexpected(CoreError(r.error()));
        return {};
    });
    if (!done) fail("exec", done.error().message());
}

}  // namespace tolvar::testing
