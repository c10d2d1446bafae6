// A real migrated store behind the shared ChatDb, with a chat thread the
// action log's rows can belong to.
#pragma once

#include <memory>
#include <string>

#include "db/chat_db.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"

namespace tolvar::testing {

struct ToolStore {
    TempDir dir;
    std::shared_ptr<db::ChatDb> db = std::make_shared<db::ChatDb>(open_migrated_store(dir / "tolvar.sqlite3"));

    void exec(const std::string& sql) {
        auto r = db->with_conn([&](db::Connection& c) -> Result<> {
            if (auto e = c.exec(sql); !e) return std::unexpected(CoreError::from_sqlite(e.error()));
            return {};
        });
        ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
    std::string text(const std::string& sql) {
        auto r = db->with_conn([&](db::Connection& c) -> Result<std::string> {
            auto v = c.query_value<std::optional<std::string>>(sql);
            if (!v) return std::unexpected(CoreError::from_sqlite(v.error()));
            if (!v->has_value() || !v->value()) return std::string("NULL");
            return *v->value();
        });
        EXPECT_TRUE(r) << sql;
        return r.value_or("");
    }
    void thread(const std::string& id) {
        exec("INSERT INTO thread (id, created_at, updated_at) VALUES ('" + id + "', 'x', 'x')");
    }
};

}  // namespace tolvar::testing
