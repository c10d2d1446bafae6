// ApiStore: table `api` on the shared connection. A thin value borrowing the
// connection for one call; the caller holds the store lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "openapi/parse.h"

namespace tolvar::openapi {

inline constexpr std::size_t max_file_bytes = 2 * 1024 * 1024;
inline constexpr std::string_view unusable_text = "That file is not a usable OpenAPI description.";
inline constexpr std::string_view no_such_api_text = "there is no API with that id";

struct StoredApi {
    std::string id;
    std::string name;
    std::string host;
    std::vector<Operation> operations;
    std::int64_t added_ms = 0;
};

// {"id","name","host","operations","addedMs"}: the record the page gets.
json::Value to_json(const StoredApi& api);
// {"apis": […], "maxNameChars": 60}
json::Value list_json(const std::vector<StoredApi>& apis);
// The size refusal shared by the store and the import command.
CoreError too_large_error();

class ApiStore {
public:
    explicit ApiStore(db::Connection& conn) : conn_(conn) {}

    Result<StoredApi> add(std::string_view file_name, std::string_view text, std::int64_t added_ms);
    Result<StoredApi> get(std::string_view id);
    // By lower(name), then id.
    Result<std::vector<StoredApi>> list();
    Result<> remove(std::string_view id);

private:
    db::Connection& conn_;
};

}  // namespace tolvar::openapi
