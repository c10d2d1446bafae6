// Readers and writers for the stored enumerations of settings: their text,
// or the one-member object form {"text": null}. The readers of plain values
// and records are json's.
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

// A map of enumerations by key: one member this version does not write fails the whole map.
template <class E>
json::Parsed<std::map<std::string, E>> read_enum_map(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
    std::map<std::string, E> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        auto member = read_enum<E>(it.value());
        if (!member) return std::unexpected(member.error());
        out.emplace(it.key(), *member);
    }
    return out;
}

template <class E>
json::Value enum_json(E value) {
    return std::string(text_of(value));
}

// The value readers live in json, below every record module; settings names
// them here so its own readers read as before.
using json::f32_json;
using json::map_json;
using json::read_bool;
using json::read_bool_map;
using json::read_f32;
using json::read_f64;
using json::read_integer;
using json::read_string;
using json::read_string_list;
using json::read_string_map;
using json::read_u64;
using json::RecordReader;
using json::string_list_json;

}  // namespace tolvar::settings
