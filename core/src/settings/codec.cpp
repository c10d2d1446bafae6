#include "settings/codec.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tolvar::settings {

std::string expected_variants(const std::string_view* texts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", texts[i]);
    }
    return out;
}

json::Parsed<std::size_t> read_enum_index(const json::Value& value, std::string_view name,
                                          const std::string_view* texts, std::size_t count) {
    const std::string* text = nullptr;
    if (value.is_string()) {
        text = value.get_ptr<const std::string*>();
    } else if (value.is_object() && value.size() == 1) {
        if (!value.begin().value().is_null())
            return std::unexpected(json::invalid_type(value.begin().value(), "unit variant"));
        text = &value.begin().key();
    } else {
        return std::unexpected(json::invalid_type(value, fmt::format("enum {}", name)));
    }
    for (std::size_t i = 0; i < count; ++i)
        if (texts[i] == *text) return i;
    return std::unexpected(json::JsonError{
        fmt::format("unknown variant `{}`, expected one of {}", *text, expected_variants(texts, count))});
}

json::Parsed<bool> read_bool(const json::Value& value) {
    if (!value.is_boolean()) return std::unexpected(json::invalid_type(value, "a boolean"));
    return value.get<bool>();
}

json::Parsed<std::string> read_string(const json::Value& value) {
    if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
    return value.get<std::string>();
}

json::Parsed<std::int64_t> read_integer(const json::Value& value, std::int64_t min, std::int64_t max,
                                        std::string_view type) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (max >= 0 && v <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(v);
        return std::unexpected(json::JsonError{fmt::format("invalid value: integer `{}`, expected {}", v, type)});
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v >= min && v <= max) return v;
        return std::unexpected(json::JsonError{fmt::format("invalid value: integer `{}`, expected {}", v, type)});
    }
    return std::unexpected(json::invalid_type(value, type));
}

json::Parsed<std::uint64_t> read_u64(const json::Value& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer())
        return std::unexpected(
            json::JsonError{fmt::format("invalid value: integer `{}`, expected u64", value.get<std::int64_t>())});
    return std::unexpected(json::invalid_type(value, "u64"));
}

json::Parsed<double> read_f64(const json::Value& value) {
    if (!value.is_number()) return std::unexpected(json::invalid_type(value, "f64"));
    return value.get<double>();
}

json::Parsed<float> read_f32(const json::Value& value) {
    if (!value.is_number()) return std::unexpected(json::invalid_type(value, "f32"));
    return static_cast<float>(value.get<double>());
}

json::Parsed<std::vector<std::string>> read_string_list(const json::Value& value) {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : value) {
        auto s = read_string(item);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

namespace {
template <class V, class F>
json::Parsed<std::map<std::string, V>> read_map(const json::Value& value, F read) {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
    std::map<std::string, V> out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        auto v = read(it.value());
        if (!v) return std::unexpected(v.error());
        out.emplace(it.key(), std::move(*v));
    }
    return out;
}
}  // namespace

json::Parsed<std::map<std::string, bool>> read_bool_map(const json::Value& value) {
    return read_map<bool>(value, read_bool);
}

json::Parsed<std::map<std::string, std::string>> read_string_map(const json::Value& value) {
    return read_map<std::string>(value, read_string);
}

json::Value f32_json(float value) {
    if (!std::isfinite(value)) return nullptr;
    return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

json::Value string_list_json(const std::vector<std::string>& list) {
    json::Value array = json::Value::array();
    for (const auto& s : list) array.push_back(s);
    return array;
}

json::Parsed<RecordReader> RecordReader::open(const json::Value& value, std::string_view record_name) {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, fmt::format("struct {}", record_name)));
    return RecordReader(&value);
}

}  // namespace tolvar::settings
