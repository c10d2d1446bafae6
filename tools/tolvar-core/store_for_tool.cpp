#include "store_for_tool.h"

#include "command.h"
#include "schema/open.h"

namespace tolvar::tool {

std::filesystem::path store_in(const std::string& dir) { return std::filesystem::path(dir) / "tolvar.sqlite3"; }

std::expected<db::Connection, schema::SchemaOutcome> open_store(const std::string& dir) {
    auto conn = schema::open_with_key(store_in(dir), std::nullopt);
    if (!conn) return std::unexpected(schema::SchemaOutcome::from(conn.error()));
    return std::move(*conn);
}

Result<db::Connection> open_store_for_tool(const std::string& dir) {
    auto conn = schema::open_with_key(store_in(dir), std::nullopt);
    if (!conn) return std::unexpected(CoreError::storage(conn.error().message()));
    return std::move(*conn);
}

Result<db::SharedChatDb> open_shared_store(const std::string& dir) {
    auto conn = TRY(open_store_for_tool(dir));
    return std::make_shared<db::ChatDb>(std::move(conn));
}

int print_error(const CoreError& error) {
    print(error.to_json());
    return 1;
}

}  // namespace tolvar::tool
