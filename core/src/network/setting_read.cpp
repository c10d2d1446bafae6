#include "network/setting_read.h"

#include <fmt/format.h>

#include "json.h"

namespace tolvar::network::setting {

namespace {

Result<std::optional<json::Value>> read_json(db::Connection& conn, std::string_view key) {
    auto text = conn.query_value<std::string>("SELECT value_json FROM setting WHERE key = ?1", key);
    if (!text) return std::unexpected(CoreError(text.error()));
    if (!*text) return std::optional<json::Value>{};
    auto value = json::parse(**text);
    if (!value)
        return std::unexpected(
            CoreError::invalid_setting(key, fmt::format("the stored value cannot be read: {}", value.error().text())));
    return std::optional<json::Value>(std::move(*value));
}

CoreError unreadable(std::string_view key, const json::Value& value, std::string_view expected) {
    return CoreError::invalid_setting(
        key, fmt::format("the stored value cannot be read: {}", json::invalid_type(value, expected).text()));
}

}  // namespace

Result<std::optional<bool>> read_flag(db::Connection& conn, std::string_view key) {
    auto value = TRY(read_json(conn, key));
    if (!value) return std::optional<bool>{};
    if (!value->is_boolean()) return std::unexpected(unreadable(key, *value, "a boolean"));
    return std::optional<bool>(value->get<bool>());
}

Result<std::optional<std::string>> read_text(db::Connection& conn, std::string_view key) {
    auto value = TRY(read_json(conn, key));
    if (!value) return std::optional<std::string>{};
    if (!value->is_string()) return std::unexpected(unreadable(key, *value, "a string"));
    return std::optional<std::string>(value->get<std::string>());
}

}  // namespace tolvar::network::setting
