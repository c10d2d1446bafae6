#include "openapi/store.h"

#include <fmt/format.h>

namespace tolvar::openapi {

namespace {

constexpr std::string_view columns = "id, name, host, spec_json, added_ms";

CoreError refused(std::string_view key, std::string_view reason) {
    return CoreError(errors::InvalidSetting{std::string(key), std::string(reason)});
}

template <class... Args>
Result<std::vector<StoredApi>> read_rows(db::Connection& conn, std::string_view sql, const Args&... args) {
    std::vector<StoredApi> out;
    auto walked = conn.for_each(
        sql,
        [&](const db::Statement& s) {
            out.push_back(StoredApi{s.text(0), s.text(1), s.text(2), read_operations(s.text(3)), s.int64(4)});
        },
        args...);
    if (!walked) return std::unexpected(CoreError::from_sqlite(walked.error()));
    return out;
}

}  // namespace

CoreError too_large_error() {
    return refused("api.file",
                   fmt::format("the file is larger than {} MB; an OpenAPI description that big is not read",
                               max_file_bytes / (1024 * 1024)));
}

json::Value to_json(const StoredApi& api) {
    json::Value out = json::Value::object();
    out["id"] = api.id;
    out["name"] = api.name;
    out["host"] = api.host;
    json::Value ops = json::Value::array();
    for (const auto& op : api.operations) ops.push_back(to_json(op));
    out["operations"] = std::move(ops);
    out["addedMs"] = api.added_ms;
    return out;
}

json::Value list_json(const std::vector<StoredApi>& apis) {
    json::Value list = json::Value::array();
    for (const auto& api : apis) list.push_back(to_json(api));
    json::Value out = json::Value::object();
    out["apis"] = std::move(list);
    out["maxNameChars"] = max_name_chars;
    return out;
}

Result<StoredApi> ApiStore::add(std::string_view file_name, std::string_view text, std::int64_t added_ms) {
    if (text.size() > max_file_bytes) return std::unexpected(too_large_error());
    auto id = conn_.query_value<std::string>("SELECT lower(hex(randomblob(16)))");
    if (!id) return std::unexpected(CoreError::from_sqlite(id.error()));
    if (!*id) return std::unexpected(CoreError(errors::StorageFailure{"no new id was made"}));
    auto parsed = parse(text, file_name, **id);
    if (!parsed) return std::unexpected(refused("api.file", unusable_text));
    auto inserted = conn_.execute(fmt::format("INSERT INTO api ({}) VALUES (?1, ?2, ?3, ?4, ?5)", columns), **id,
                                  parsed->name, parsed->host, record_text(*parsed), added_ms);
    if (!inserted) return std::unexpected(CoreError::from_sqlite(inserted.error()));
    return get(**id);
}

Result<StoredApi> ApiStore::get(std::string_view id) {
    auto found = TRY(read_rows(conn_, fmt::format("SELECT {} FROM api WHERE id = ?1", columns), id));
    if (found.empty()) return std::unexpected(refused("api.id", no_such_api_text));
    return std::move(found.front());
}

Result<std::vector<StoredApi>> ApiStore::list() {
    return read_rows(conn_, fmt::format("SELECT {} FROM api ORDER BY lower(name), id", columns));
}

Result<> ApiStore::remove(std::string_view id) {
    auto removed = conn_.execute("DELETE FROM api WHERE id = ?1", id);
    if (!removed) return std::unexpected(CoreError::from_sqlite(removed.error()));
    if (*removed == 0) return std::unexpected(refused("api.id", no_such_api_text));
    return {};
}

}  // namespace tolvar::openapi
