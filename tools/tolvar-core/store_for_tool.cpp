#include "store_for_tool.h"

#include "command.h"
#include "at_rest/at_rest.h"
#include "inference/data_paths.h"
#include "schema/open.h"
#include "startup/run.h"
#include "secrets/store.h"

namespace tolvar::tool {

std::filesystem::path store_in(const std::string& dir) { return std::filesystem::path(dir) / "tolvar.sqlite3"; }

namespace {

// The key is prepared exactly as the app's start-up prepares it: made and
// kept in the keychain when there is none, a plain store converted first.
// Without a key nothing is opened, so the tool never writes a plain store.
std::expected<std::string, schema::SchemaOutcome> prepared_key(const std::string& dir) {
    auto key = at_rest::prepare(inference::DataPaths::under(dir), *secrets::migrating_store());
    if (!key) return std::unexpected(startup::store_not_opened(key.error(), store_in(dir)));
    return std::move(*key);
}

}  // namespace

std::expected<db::Connection, schema::SchemaOutcome> open_store(const std::string& dir) {
    auto key = prepared_key(dir);
    if (!key) return std::unexpected(key.error());
    auto conn = schema::open_with_key(store_in(dir), std::string_view(*key));
    if (!conn) return std::unexpected(startup::store_not_opened(conn.error(), store_in(dir)));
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
