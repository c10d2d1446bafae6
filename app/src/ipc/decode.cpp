#include "ipc/decode.h"

namespace tolvar::ipc {

JsonError invalid_value(const json::Value& value, std::string_view expected) {
    return JsonError{fmt::format("invalid value: {}, expected {}", json::describe(value), expected)};
}

JsonError invalid_length(std::size_t length, std::string_view expected) {
    return JsonError{fmt::format("invalid length {}, expected {}", length, expected)};
}

JsonError duplicate_field(std::string_view name) { return JsonError{fmt::format("duplicate field `{}`", name)}; }

namespace {

std::string one_of(const std::vector<std::string_view>& names) {
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

}  // namespace

JsonError unknown_variant(std::string_view name, const std::vector<std::string_view>& variants) {
    return JsonError{fmt::format("unknown variant `{}`, expected {}", name, one_of(variants))};
}

Parsed<RecordReader> RecordReader::open(const json::Value& value, std::string_view record,
                                        std::vector<std::string_view> fields) {
    RecordReader reader;
    reader.value_ = &value;
    reader.fields_ = std::move(fields);
    if (value.is_array()) {
        if (value.size() < reader.fields_.size())
            return std::unexpected(invalid_length(
                value.size(), fmt::format("{} with {} elements", record, reader.fields_.size())));
        if (value.size() > reader.fields_.size())
            return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
        return reader;
    }
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, record));
    // Walk the members in order, as a streaming decoder would, and refuse
    // the first declared field that comes a second time.
    std::vector<bool> seen(reader.fields_.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
        for (std::size_t i = 0; i < reader.fields_.size(); ++i) {
            if (reader.fields_[i] != it.key()) continue;
            if (seen[i]) return std::unexpected(duplicate_field(reader.fields_[i]));
            seen[i] = true;
        }
    }
    return reader;
}

const json::Value* RecordReader::find(std::string_view field) const {
    if (value_->is_array()) {
        for (std::size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i] == field) return &(*value_)[i];
        return nullptr;
    }
    auto it = value_->find(field);
    return it == value_->end() ? nullptr : &*it;
}

Parsed<std::size_t> decode_unit_enum(const json::Value& value, const std::vector<std::string_view>& variants) {
    auto position = [&](std::string_view name) -> Parsed<std::size_t> {
        for (std::size_t i = 0; i < variants.size(); ++i)
            if (variants[i] == name) return i;
        return std::unexpected(unknown_variant(name, variants));
    };
    if (value.is_string()) return position(value.get_ref<const std::string&>());
    if (value.is_object()) {
        if (value.size() != 1) return std::unexpected(invalid_value(value, "map with a single key"));
        auto it = value.begin();
        auto index = position(it.key());
        if (!index) return index;
        if (!it.value().is_null()) return std::unexpected(json::invalid_type(it.value(), "unit variant"));
        return index;
    }
    return std::unexpected(json::invalid_type(value, "string or map"));
}

}  // namespace tolvar::ipc
