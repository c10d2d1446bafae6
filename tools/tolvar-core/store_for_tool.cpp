#include "store_for_tool.h"

#include "command.h"
#include "at_rest/at_rest.h"
#include "schema/open.h"
#include "secrets/store.h"

namespace tolvar::tool {

std::filesystem::path store_in(const std::string& dir) { return std::filesystem::path(dir) / "tolvar.sqlite3"; }

namespace {

// An encrypted store is opened with the at-rest key from the keychain, read
// without a prompt; a plain or missing store is opened as it is.
std::expected<std::optional<std::string>, schema::SchemaOutcome> key_for(const std::filesystem::path& store) {
    if (at_rest::db_header(store) != 1) return std::optional<std::string>{};
    auto secrets = secrets::migrating_store();
    auto key = at_rest::read_stored_key(*secrets, false);
    if (!key) return std::unexpected(key.error().as_schema_outcome());
    if (!*key) return std::unexpected(at_rest::AtRestError::of(at_rest::AtRestError::Kind::MissingKey).as_schema_outcome());
    return std::move(*key);
}

}  // namespace

std::expected<db::Connection, schema::SchemaOutcome> open_store(const std::string& dir) {
    auto key = key_for(store_in(dir));
    if (!key) return std::unexpected(key.error());
    auto conn = schema::open_with_key(store_in(dir), *key);
    if (!conn) return std::unexpected(schema::SchemaOutcome::from(conn.error()));
    return std::move(*conn);
}

Result<db::Connection> open_store_for_tool(const std::string& dir) {
    auto conn = open_store(dir);
    if (!conn) return std::unexpected(CoreError::storage(json::dump(conn.error().to_json())));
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
