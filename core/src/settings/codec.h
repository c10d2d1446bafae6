// Readers and writers for the JSON kinds that settings store: stored
// enumerations (their text, or the one-member object form {"text": null}),
// ranged integers, 32-bit floats, lists, ordered maps and records.
//
// One rule: readers never guess. A value of the wrong kind, out of range or
// an unknown text is refused with a message in the reader's words.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "json.h"

namespace tolvar::settings {

// Stored texts of an enumeration, in declaration order; specialised per type.
template <class E>
struct EnumTexts;

template <class E>
std::string_view text_of(E value) {
    return EnumTexts<E>::texts[static_cast<std::size_t>(value)];
}

template <class E>
std::optional<E> enum_from_text(std::string_view text) {
    const auto& texts = EnumTexts<E>::texts;
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (texts[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

std::string expected_variants(const std::string_view* texts, std::size_t count);

// Reads the enumeration from its string or from {"text": null}, comparing exactly.
json::Parsed<std::size_t> read_enum_index(const json::Value& value, std::string_view name,
                                          const std::string_view* texts, std::size_t count);

template <class E>
json::Parsed<E> read_enum(const json::Value& value) {
    const auto& texts = EnumTexts<E>::texts;
    auto index = read_enum_index(value, EnumTexts<E>::name, texts.data(), texts.size());
    if (!index) return std::unexpected(index.error());
    return static_cast<E>(*index);
}

template <class E>
json::Value enum_json(E value) {
    return std::string(text_of(value));
}

json::Parsed<bool> read_bool(const json::Value& value);
json::Parsed<std::string> read_string(const json::Value& value);
// A whole number within [min, max]; `type` names it in messages ("u8", "u32", …).
json::Parsed<std::int64_t> read_integer(const json::Value& value, std::int64_t min, std::int64_t max,
                                        std::string_view type);
json::Parsed<std::uint64_t> read_u64(const json::Value& value);
json::Parsed<double> read_f64(const json::Value& value);
json::Parsed<float> read_f32(const json::Value& value);
json::Parsed<std::vector<std::string>> read_string_list(const json::Value& value);
json::Parsed<std::map<std::string, bool>> read_bool_map(const json::Value& value);
json::Parsed<std::map<std::string, std::string>> read_string_map(const json::Value& value);

// The number the shortest text of a 32-bit float reads as, so 1.1f prints "1.1".
json::Value f32_json(float value);
json::Value string_list_json(const std::vector<std::string>& list);
template <class V>
json::Value map_json(const std::map<std::string, V>& map) {
    json::Value object = json::Value::object();
    for (const auto& [key, value] : map) object[key] = value;
    return object;
}


// Member access for one stored record; the record's name appears in the
// message when the value is not an object ("struct WindowState").
class RecordReader {
public:
    static json::Parsed<RecordReader> open(const json::Value& value, std::string_view record_name);

    template <class F>
    auto required(std::string_view name, F read) const -> decltype(read(std::declval<const json::Value&>())) {
        auto it = object_->find(name);
        if (it == object_->end()) return std::unexpected(json::missing_field(name));
        return read(*it);
    }

    // Absent or null → nullopt.
    template <class F>
    auto optional(std::string_view name, F read) const
        -> json::Parsed<std::optional<typename decltype(read(std::declval<const json::Value&>()))::value_type>> {
        using T = typename decltype(read(std::declval<const json::Value&>()))::value_type;
        auto it = object_->find(name);
        if (it == object_->end() || it->is_null()) return std::optional<T>{};
        auto value = read(*it);
        if (!value) return std::unexpected(value.error());
        return std::optional<T>(std::move(*value));
    }

    bool has(std::string_view name) const { return object_->find(name) != object_->end(); }

private:
    explicit RecordReader(const json::Value* object) : object_(object) {}
    const json::Value* object_;
};

}  // namespace tolvar::settings
