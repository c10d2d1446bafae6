// Strict JSON: the one reader and writer every stored record and every
// command argument goes through.
//
// The reader refuses what a lenient parser would quietly accept: a member
// given twice (nlohmann keeps the last one), trailing text, bare control
// characters in strings. Objects keep their member order, so a record printed
// from a Value comes out in the order it was built. Errors say
// "{what} at line {l} column {c}".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvar::json {

using Value = nlohmann::ordered_json;

struct JsonError {
    std::string what;
    std::size_t line = 0;  // 1-based; 0 when the error has no position
    std::size_t column = 0;

    std::string text() const;  // "{what} at line {line} column {column}", or "{what}"
};

template <class T>
using Parsed = std::expected<T, JsonError>;

// Parses one JSON text. Duplicate object members are refused.
Parsed<Value> parse(std::string_view text);

// Compact text; floats in shortest round-trip form with a decimal point ("1.0").
std::string dump(const Value& value);

// A copy whose objects, at every depth, list their members in ascending byte order.
Value sorted_members(const Value& value);

// "string \"x\"", "integer `3`", "boolean `true`", "map", "sequence", "null":
// how a value is named in "invalid type" messages.
std::string describe(const Value& value);

JsonError invalid_type(const Value& value, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`".
JsonError unknown_variant(std::string_view name, std::span<const std::string_view> names);
// A unit variant given as its name, or as an object whose one member names
// it with a null value: the name's index in names.
Parsed<std::size_t> read_unit_variant(const Value& value, std::span<const std::string_view> names);
JsonError missing_field(std::string_view name);

// Readers for one member of an object, with the messages typed decoders use.
// required_* fail with "missing field `name`" when absent; optional_* give
// nullopt when absent or null. A present value of the wrong kind fails with
// "invalid type: …, expected …".
Parsed<const Value*> required_member(const Value& object, std::string_view name);
Parsed<std::string> required_string(const Value& object, std::string_view name);
Parsed<bool> required_bool(const Value& object, std::string_view name);
Parsed<std::int64_t> required_i64(const Value& object, std::string_view name);
Parsed<std::uint64_t> required_u64(const Value& object, std::string_view name);
Parsed<double> required_f64(const Value& object, std::string_view name);
Parsed<std::optional<std::string>> optional_string(const Value& object, std::string_view name);
Parsed<std::optional<bool>> optional_bool(const Value& object, std::string_view name);
Parsed<std::optional<std::int64_t>> optional_i64(const Value& object, std::string_view name);
Parsed<std::optional<std::uint64_t>> optional_u64(const Value& object, std::string_view name);
Parsed<std::optional<double>> optional_f64(const Value& object, std::string_view name);

}  // namespace tolvar::json
