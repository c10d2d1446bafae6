// Decoding of one JSON argument into its declared type, with the texts the
// page receives when the value has the wrong form.
//
// The rules are those of a strict typed decoder: no coercion between JSON
// types (an integer may become a float, nothing else), integers checked
// against their type's range, records taken from an object by member name
// or from an array in declaration order, enumerations from their variant's
// name or a one-member object.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "json.h"

namespace tolvar::ipc {

using json::JsonError;
using json::Parsed;

// A list of numbers 0..255 on the wire.
struct ByteArray {
    std::vector<std::uint8_t> data;
};

// Any JSON value, passed on unread.
struct AnyValue {
    json::Value value;
};

JsonError invalid_value(const json::Value& value, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);
JsonError duplicate_field(std::string_view name);
// "unknown variant `x`, expected one of `a`, `b`"
JsonError unknown_variant(std::string_view name, const std::vector<std::string_view>& variants);

template <class T>
struct Decode;

template <class T>
Parsed<T> decode(const json::Value& value) {
    return Decode<T>::from(value);
}

template <>
struct Decode<std::string> {
    static Parsed<std::string> from(const json::Value& v) {
        if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
        return v.get<std::string>();
    }
};

template <>
struct Decode<bool> {
    static Parsed<bool> from(const json::Value& v) {
        if (!v.is_boolean()) return std::unexpected(json::invalid_type(v, "a boolean"));
        return v.get<bool>();
    }
};

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Decode<T> {
    static Parsed<T> from(const json::Value& v) {
        constexpr auto name = integer_name<T>();
        if (v.is_number_unsigned()) {
            auto n = v.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(invalid_value(v, name));
            return static_cast<T>(n);
        }
        if (v.is_number_integer()) {
            auto n = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (n < 0 || static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    return std::unexpected(invalid_value(v, name));
            } else {
                if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    n > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    return std::unexpected(invalid_value(v, name));
            }
            return static_cast<T>(n);
        }
        return std::unexpected(json::invalid_type(v, name));
    }
};

template <class T>
    requires std::is_floating_point_v<T>
struct Decode<T> {
    static Parsed<T> from(const json::Value& v) {
        if (v.is_number_float()) return static_cast<T>(v.get<double>());
        if (v.is_number_unsigned()) return static_cast<T>(v.get<std::uint64_t>());
        if (v.is_number_integer()) return static_cast<T>(v.get<std::int64_t>());
        return std::unexpected(json::invalid_type(v, std::is_same_v<T, float> ? "f32" : "f64"));
    }
};

template <>
struct Decode<ByteArray> {
    static Parsed<ByteArray> from(const json::Value& v) {
        if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
        ByteArray out;
        out.data.reserve(v.size());
        for (const auto& item : v) {
            auto b = decode<std::uint8_t>(item);
            if (!b) return std::unexpected(b.error());
            out.data.push_back(*b);
        }
        return out;
    }
};

template <>
struct Decode<AnyValue> {
    static Parsed<AnyValue> from(const json::Value& v) { return AnyValue{v}; }
};

template <class T>
struct Decode<std::vector<T>> {
    static Parsed<std::vector<T>> from(const json::Value& v) {
        if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& item : v) {
            auto e = decode<T>(item);
            if (!e) return std::unexpected(e.error());
            out.push_back(std::move(*e));
        }
        return out;
    }
};

template <class T>
struct Decode<std::optional<T>> {
    static Parsed<std::optional<T>> from(const json::Value& v) {
        if (v.is_null()) return std::optional<T>{};
        auto inner = decode<T>(v);
        if (!inner) return std::unexpected(inner.error());
        return std::optional<T>(std::move(*inner));
    }
};

// Reads a record given as an object (members by name; others ignored; a
// member given twice refused) or as an array of all its members in
// declaration order. `record` names it in texts ("struct ModelRefView").
class RecordReader {
public:
    static Parsed<RecordReader> open(const json::Value& value, std::string_view record,
                                     std::vector<std::string_view> fields);

    template <class T>
    Parsed<T> required(std::string_view field) const {
        const json::Value* v = find(field);
        if (!v) return std::unexpected(json::missing_field(field));
        return decode<T>(*v);
    }

    // Absent or null is none.
    template <class T>
    Parsed<std::optional<T>> optional(std::string_view field) const {
        const json::Value* v = find(field);
        if (!v) return std::optional<T>{};
        return decode<std::optional<T>>(*v);
    }

private:
    const json::Value* find(std::string_view field) const;

    const json::Value* value_ = nullptr;
    std::vector<std::string_view> fields_;
};

// An enumeration whose variants carry no data: the name as a string, or an
// object with exactly one member named after the variant and holding null.
// Answers the variant's position in `variants`.
Parsed<std::size_t> decode_unit_enum(const json::Value& value, const std::vector<std::string_view>& variants);

}  // namespace tolvar::ipc
