// A real, migrated store file for the ledger tests behind the shared ChatDb,
// with short helpers to record commitments, remember memories and read rows.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "support/temp_dir.h"

namespace tolvar::testing {

struct LedgerStore {
    LedgerStore();

    TempDir dir;
    std::shared_ptr<db::ChatDb> db;

    template <class F>
    auto call(F&& body) {
        return db->with_conn_mut([&](db::Connection& conn) { return body(conn); });
    }

    // A new open commitment with a fresh request id; "" when refused.
    std::string record(const std::string& what, const std::string& due = "2025-01-06",
                       std::optional<std::string> repeat = std::nullopt, std::vector<std::string> links = {},
                       const std::string& to_whom = "Ann");
    // A new memory; answers its current version id.
    std::string remember(const std::string& text);
    std::string memory_of(const std::string& version_id);
    void exec(const std::string& sql);
    // One value of a query as text (NULL as "NULL").
    std::string text(const std::string& sql);
    std::int64_t count(const std::string& sql);
    std::string fresh_request() { return "req-" + std::to_string(++next_request_); }

private:
    int next_request_ = 0;
};

}  // namespace tolvar::testing
