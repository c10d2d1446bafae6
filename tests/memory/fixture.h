// A real, migrated store file for the memory core tests behind the shared
// ChatDb, with short helpers to remember facts and read rows back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core_error.h"
#include "db/chat_db.h"
#include "support/temp_dir.h"

namespace tolvar::testing {

struct MemoryStore {
    MemoryStore();
    // A store encrypted at rest, its key remembered for sealed copies (and
    // forgotten again when the store goes).
    struct Encrypted {};
    explicit MemoryStore(Encrypted);
    ~MemoryStore();

    TempDir dir;
    std::filesystem::path path;
    std::shared_ptr<db::ChatDb> db;

    // Runs body on the shared connection, answering its result unchanged.
    template <class F>
    auto call(F&& body) {
        return db->with_conn_mut([&](db::Connection& conn) { return body(conn); });
    }
    // The same, failing the test on an error.
    template <class F>
    auto run(F&& body) {
        auto result = call(std::forward<F>(body));
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
        return result;
    }

    // A new memory through remember, with a fresh request id.
    std::string remember(const std::string& text, MemoryKind kind = MemoryKind::assertion);
    void exec(const std::string& sql);
    // One value of a query, as text (NULL as "NULL").
    std::string text(const std::string& sql);
    std::int64_t count(const std::string& sql);
    // Another connection to the same file, keyed as the store is.
    db::Connection second_connection() const;

private:
    int next_request_ = 0;
    bool keyed_ = false;
};

}  // namespace tolvar::testing
