#include "tools/spec.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "utf8.h"

namespace tolvar::tools {

namespace {

constexpr std::array<std::string_view, 5> platform_names{"mac", "windows", "linux", "ios", "android"};
constexpr std::array<std::string_view, 3> effect_names{"info", "read", "write"};
constexpr std::array<std::string_view, 7> type_names{"null", "array", "string", "number", "object", "integer", "boolean"};

bool known_type(std::string_view name) { return std::ranges::find(type_names, name) != type_names.end(); }

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > max_name_bytes) return false;
    if (name[0] < 'a' || name[0] > 'z') return false;
    return std::ranges::all_of(name.substr(1), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::size_t trimmed_chars(std::string_view text) { return utf8::char_count(utf8::trim(text)); }

// Keys of an object in byte order: the order checks report in.
std::vector<std::string> keys_in_order(const json::Value& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    std::ranges::sort(keys);
    return keys;
}

bool type_matches(const json::Value& value, std::string_view type) {
    if (type == "null") return value.is_null();
    if (type == "boolean") return value.is_boolean();
    if (type == "number") return value.is_number();
    // A value read as 3.0 or 1e3 is held as a float and is no integer.
    if (type == "integer") return value.is_number_integer();
    if (type == "string") return value.is_string();
    if (type == "array") return value.is_array();
    if (type == "object") return value.is_object();
    return true;
}

}  // namespace

std::string_view json_name(Platform p) { return platform_names[static_cast<std::size_t>(p)]; }
std::string_view json_name(Effect e) { return effect_names[static_cast<std::size_t>(e)]; }
std::optional<Effect> effect_from_name(std::string_view name) {
    for (std::size_t i = 0; i < effect_names.size(); ++i)
        if (effect_names[i] == name) return static_cast<Effect>(i);
    return std::nullopt;
}

json::Value to_json(const ToolSource& source) {
    json::Value out = json::Value::object();
    switch (source.kind) {
    case ToolSource::Kind::built_in: out["kind"] = "built_in"; break;
    case ToolSource::Kind::mcp: out["kind"] = "mcp"; out["server_id"] = source.id; break;
    case ToolSource::Kind::open_api: out["kind"] = "open_api"; out["api_id"] = source.id; break;
    }
    return out;
}

std::string stored_text(const ToolSource& source) {
    switch (source.kind) {
    case ToolSource::Kind::built_in: return "builtin";
    case ToolSource::Kind::mcp: return "mcp:" + source.id;
    case ToolSource::Kind::open_api: return "openapi:" + source.id;
    }
    return "builtin";
}

bool json_equal(const json::Value& a, const json::Value& b) {
    if (a.is_number() && b.is_number()) {
        // A parsed 1 is held unsigned, a 1 built in code signed: both are the
        // unsigned kind here; a float is never equal to an integer.
        if (a.is_number_float() != b.is_number_float()) return false;
        if (a.is_number_float()) return a.get<double>() == b.get<double>();
        auto negative = [](const json::Value& v) { return !v.is_number_unsigned() && v.get<std::int64_t>() < 0; };
        if (negative(a) != negative(b)) return false;
        return negative(a) ? a.get<std::int64_t>() == b.get<std::int64_t>() : a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case json::Value::value_t::object: {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_equal(*it, *other)) return false;
        }
        return true;
    }
    case json::Value::value_t::array:
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i])) return false;
        return true;
    default:
        // Same type tag here, so nlohmann compares like with like.
        return a == b;
    }
}

bool same_spec(const ToolSpec& a, const ToolSpec& b) {
    return a.source == b.source && a.name == b.name && a.title == b.title && a.description == b.description &&
           a.platforms == b.platforms && a.effect == b.effect && json_equal(a.parameters, b.parameters);
}

json::Value wire(const ToolSpec& spec) {
    json::Value function = json::Value::object();
    function["name"] = spec.name;
    function["description"] = spec.description;
    function["parameters"] = spec.parameters;
    return json::Value{{"type", "function"}, {"function", std::move(function)}};
}

json::Value to_json(const ToolSpec& spec) {
    json::Value platforms = json::Value::array();
    for (Platform p : spec.platforms) platforms.push_back(json_name(p));
    json::Value out = json::Value::object();
    out["source"] = to_json(spec.source);
    out["name"] = spec.name;
    out["title"] = spec.title;
    out["description"] = spec.description;
    out["platforms"] = std::move(platforms);
    out["parameters"] = spec.parameters;
    out["effect"] = json_name(spec.effect);
    return out;
}

std::expected<void, std::string> check(const ToolSpec& spec) {
    const std::string& name = spec.name;
    auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
    if (!valid_name(name))
        return fail(fmt::format("tool name {} must be a lowercase letter, then lowercase letters, digits or _, at most {} characters",
                                json::dump(json::Value(utf8::lossy(name))), max_name_bytes));
    auto title = trimmed_chars(spec.title);
    if (title == 0 || title > max_title_chars)
        return fail(fmt::format("tool {} needs a title of 1 to {} characters", name, max_title_chars));
    auto description = trimmed_chars(spec.description);
    if (description == 0 || description > max_description_chars)
        return fail(fmt::format("tool {} needs a description of 1 to {} characters", name, max_description_chars));
    if (spec.platforms.empty()) return fail(fmt::format("tool {} runs on no platform", name));
    const json::Value& params = spec.parameters;
    if (!params.is_object()) return fail(fmt::format("tool {}: parameters must be a JSON object", name));
    auto type = params.find("type");
    if (type == params.end() || !type->is_string() || type->get_ref<const std::string&>() != "object")
        return fail(fmt::format("tool {}: parameters must be an object schema", name));
    json::Value properties = json::Value::object();
    if (auto found = params.find("properties"); found != params.end()) {
        if (!found->is_object()) return fail(fmt::format("tool {}: properties must be an object", name));
        properties = *found;
    }
    for (const auto& key : keys_in_order(properties)) {
        const json::Value& property = properties[key];
        if (!property.is_object()) continue;
        auto t = property.find("type");
        if (t == property.end()) continue;
        bool ok = t->is_string() ? known_type(t->get_ref<const std::string&>())
                : t->is_array()  ? std::ranges::all_of(*t, [](const json::Value& e) {
                                       return e.is_string() && known_type(e.get_ref<const std::string&>());
                                   })
                                 : false;
        if (!ok) return fail(fmt::format("tool {}: property {} has an unknown type", name, key));
    }
    auto required = params.find("required");
    if (required == params.end()) return {};
    if (!required->is_array()) return fail(fmt::format("tool {}: required must be a list", name));
    for (const auto& entry : *required) {
        if (!entry.is_string()) return fail(fmt::format("tool {}: required names must be text", name));
        const auto& key = entry.get_ref<const std::string&>();
        if (!properties.contains(key)) return fail(fmt::format("tool {}: required property {} is not described", name, key));
    }
    return {};
}

std::expected<void, std::string> check_arguments(const ToolSpec& spec, const json::Value& arguments) {
    auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
    if (!arguments.is_object()) return fail("the arguments must be a JSON object");
    const json::Value& params = spec.parameters;
    if (!params.is_object() || params.empty()) return {};
    static const json::Value no_properties = json::Value::object();
    auto found = params.find("properties");
    const json::Value& properties = (found != params.end() && found->is_object()) ? *found : no_properties;
    if (auto required = params.find("required"); required != params.end() && required->is_array()) {
        for (const auto& entry : *required) {
            if (entry.is_string() && !arguments.contains(entry.get_ref<const std::string&>()))
                return fail(fmt::format("the argument {} is missing", entry.get_ref<const std::string&>()));
        }
    }
    auto additional = params.find("additionalProperties");
    const bool strict = additional != params.end() && additional->is_boolean() && !additional->get<bool>();
    for (const auto& key : keys_in_order(arguments)) {
        const json::Value& value = arguments[key];
        auto property = properties.find(key);
        if (property == properties.end()) {
            if (strict) return fail(fmt::format("the argument {} is not one this tool takes", key));
            continue;
        }
        if (!property->is_object()) continue;
        if (auto type = property->find("type"); type != property->end()) {
            bool matched = true;
            if (type->is_string()) {
                matched = type_matches(value, type->get_ref<const std::string&>());
            } else if (type->is_array()) {
                matched = std::ranges::any_of(*type, [&](const json::Value& t) {
                    return t.is_string() && type_matches(value, t.get_ref<const std::string&>());
                });
            }
            if (!matched) return fail(fmt::format("the argument {} has the wrong type", key));
        }
        if (auto allowed = property->find("enum"); allowed != property->end() && allowed->is_array()) {
            if (std::ranges::none_of(*allowed, [&](const json::Value& e) { return json_equal(e, value); }))
                return fail(fmt::format("the argument {} is not one of the allowed values", key));
        }
        if (auto max = property->find("maxLength"); max != property->end() && max->is_number_integer() && value.is_string()) {
            // A negative maxLength is no limit.
            if (!(!max->is_number_unsigned() && max->get<std::int64_t>() < 0) &&
                utf8::char_count(value.get_ref<const std::string&>()) > max->get<std::uint64_t>())
                return fail(fmt::format("the argument {} is too long", key));
        }
    }
    return {};
}

}  // namespace tolvar::tools
