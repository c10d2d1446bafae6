/*
 * Turns one stored server record into JSON and back under the same six keys, so a key renamed on
 * one side must be renamed on the other. The writer puts out all six; the reader stops at the
 * first member that fails and hands that error back.
 */
#include "cloud/provider_config.h"

namespace tolvar::cloud {

json::Value to_json(const CloudProviderConfig& c) {
    json::Value out = json::Value::object();
    out["id"] = c.id;
    out["label"] = c.label;
    out["baseUrl"] = c.base_url;
    out["models"] = json::string_list_json(c.models);
    out["enabled"] = c.enabled;
    out["addedMs"] = c.added_ms;
    return out;
}

json::Parsed<CloudProviderConfig> read_provider_config(const json::Value& value) {
    auto record = json::RecordReader::open(value, "CloudProviderConfig");
    if (!record) return std::unexpected(record.error());
    CloudProviderConfig c;
    auto id = record->required("id", json::read_string);
    if (!id) return std::unexpected(id.error());
    auto label = record->required("label", json::read_string);
    if (!label) return std::unexpected(label.error());
    auto base_url = record->required("baseUrl", json::read_string);
    if (!base_url) return std::unexpected(base_url.error());
    auto models = record->required("models", json::read_string_list);
    if (!models) return std::unexpected(models.error());
    c.id = std::move(*id);
    c.label = std::move(*label);
    c.base_url = std::move(*base_url);
    c.models = std::move(*models);
    // A record without this key keeps the default of true; one whose value is present but not a
    // boolean is refused rather than defaulted.
    if (record->has("enabled")) {
        auto enabled = record->required("enabled", json::read_bool);
        if (!enabled) return std::unexpected(enabled.error());
        c.enabled = *enabled;
    }
    // The range is the whole signed 64-bit one, so a value to_json wrote passes it, negative ones
    // included.
    if (record->has("addedMs")) {
        auto added = record->required(
            "addedMs", [](const json::Value& v) { return json::read_integer(v, INT64_MIN, INT64_MAX, "i64"); });
        if (!added) return std::unexpected(added.error());
        c.added_ms = *added;
    }
    return c;
}

}  // namespace tolvar::cloud
