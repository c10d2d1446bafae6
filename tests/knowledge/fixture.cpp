#include "knowledge/fixture.h"

#include <fstream>
#include <thread>

#include "at_rest/at_rest.h"
#include "schema/open.h"

namespace tolvar::testing {

namespace {
const std::string store_key_hex(64, 'd');
}

KnowledgeStore::KnowledgeStore() {
    at_rest::remember_key(store_key_hex);
    auto conn = schema::open_with_key(store_dir / "tolvar.sqlite3", store_key_hex);
    EXPECT_TRUE(conn.has_value());
    db = std::make_shared<db::ChatDb>(std::move(*conn));
}

KnowledgeStore::~KnowledgeStore() { at_rest::remember_key(std::nullopt); }

std::filesystem::path KnowledgeStore::put(const std::string& rel, const std::string& bytes) {
    const auto path = files / rel;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, bytes);
    return path;
}

std::string KnowledgeStore::text(const std::string& sql) {
    auto v = db->with_conn([&](db::Connection& c) -> Result<std::string> {
        auto stmt = TRY(c.prepare(sql));
        if (!TRY(stmt.step())) return std::string();
        if (stmt.is_null(0)) return std::string("NULL");
        return stmt.text(0);
    });
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message());
    return v.value_or("");
}

std::int64_t KnowledgeStore::count(const std::string& sql) {
    auto v = db->with_conn([&](db::Connection& c) -> Result<std::int64_t> {
        return TRY(c.query_value<std::int64_t>(sql)).value_or(-1);
    });
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message());
    return v.value_or(-1);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

}  // namespace tolvar::testing
