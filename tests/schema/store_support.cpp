#include "store_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "schema/open.h"

namespace tolvar::testing {

db::Connection open_raw(const std::filesystem::path& path) {
    auto conn = db::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!conn) throw std::runtime_error(conn.error().text());
    return std::move(*conn);
}

void make_store_at(const std::filesystem::path& path, int version) {
    auto conn = open_raw(path);
    auto list = schema::migrations();
    std::string batch = "BEGIN;\n";
    for (int i = 0; i < version; ++i) batch += std::string(list[i]) + "\n";
    batch += "PRAGMA user_version = " + std::to_string(version) + ";\nCOMMIT;";
    if (auto r = conn.exec(batch); !r) throw std::runtime_error(r.error().text());
}

std::int64_t user_version(db::Connection& conn) {
    return conn.query_value<std::int64_t>("PRAGMA user_version").value().value();
}

std::vector<std::string> entries_of(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tolvar::testing
