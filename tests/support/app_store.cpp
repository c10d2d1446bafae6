#include "support/app_store.h"

#include "at_rest/at_rest.h"
#include "inference/data_paths.h"
#include "schema/open.h"
#include "secrets/store.h"

namespace tolvar::testing {

std::optional<db::Connection> open_app_store(const std::filesystem::path& data_dir) {
    auto key = secrets::migrating_store()->get(at_rest::key_item);
    if (!key || !*key) return std::nullopt;
    auto conn = schema::open_with_key(inference::DataPaths::under(data_dir).db, **key);
    if (!conn) return std::nullopt;
    return std::move(*conn);
}

}  // namespace tolvar::testing
