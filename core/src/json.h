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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvar::json {

using Value = nlohmann::ordered_json;

struct JsonError {
    std::string what;
    std::size_t line = 0;  // 1-based; 0 when the error has no position
    std::size_t column = 0;
    // A string's text is not Unicode (a lone surrogate, a byte that is not
    // UTF-8) while the value around it is whole: a reader of many records
    // can step past the one record and refuse it alone.
    bool bad_text = false;
    // A value whole and well formed, but of a kind, range or set its reader
    // does not take: the record around it can be stepped past and refused
    // alone, named by `member` (the innermost member read, when known).
    bool wrong_kind = false;
    // A record whole and well formed that lacks a member its reader
    // requires, named by `member`: it too can be refused alone.
    bool missing = false;
    std::string member;

    std::string text() const;  // "{what} at line {line} column {column}", or "{what}"
};

template <class T>
using Parsed = std::expected<T, JsonError>;

// Arrays and objects nest at most this deep in a text that is read: deeper
// text is refused ("recursion limit exceeded"), so no reader, copy or printer
// of a parsed value recurses further than this.
inline constexpr std::size_t max_depth = 128;

// Parses one JSON text. Duplicate object members are refused.
Parsed<Value> parse(std::string_view text);

// Answers, for an object about to be read, whether it is a map whose
// repeated names keep the last value rather than a record that refuses
// them; it is given the member names from the root down to the object
// (array levels add none).
using RepeatableObjects = std::function<bool(std::span<const std::string> path)>;
Parsed<Value> parse(std::string_view text, const RepeatableObjects& maps);

// Compact text; floats in shortest round-trip form with a decimal point ("1.0").
std::string dump(const Value& value);
// Compact text of a request body built as an unordered value, as its library
// prints it but for text from outside (a stored passage, a file's words, a
// tool's answer) holding bytes that are no UTF-8: each such byte goes as
// U+FFFD, never as an exception out of the request.
std::string dump_body(const nlohmann::json& value);

// JSON text that only TextWriter makes: holding one means holding
// well-formed JSON from our own writer, never text spliced in from outside.
class Text {
public:
    const std::string& str() const& { return text_; }
    std::string take() && { return std::move(text_); }

private:
    friend class TextWriter;
    explicit Text(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// Writes one JSON value straight to text, byte for byte as dump() prints the
// equal Value, for answers too large to be worth building as a tree first.
// Strings are escaped as dump() escapes them (invalid UTF-8 becomes U+FFFD).
// A call out of order (a key outside an object, a value where a key is due,
// finish() with a container open) throws std::logic_error: the text can only
// come out whole.
class TextWriter {
public:
    TextWriter() = default;
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    void reserve(std::size_t bytes) { out_.reserve(bytes); }
    TextWriter& begin_object();
    TextWriter& end_object();
    TextWriter& begin_array();
    TextWriter& end_array();
    TextWriter& key(std::string_view name);
    TextWriter& string(std::string_view text);
    // key(name).string(text) in one call: a record of many members writes
    // each with one check of the writer's state and one reservation.
    TextWriter& member(std::string_view name, std::string_view text);
    TextWriter& null();
    // Any value, as dump() prints it.
    TextWriter& value(const Value& value);
    Text finish() &&;

private:
    void before_value();
    void after_value();
    void quoted(std::string_view text);
    void escaped(std::string_view text);

    // Kept at its full size, the text being its first used_ bytes.
    std::string out_;
    std::size_t used_ = 0;
    // Made at the first string that needs escaping; it writes into out_.
    std::unique_ptr<nlohmann::detail::serializer<Value>> escaper_;
    std::vector<char> open_;   // '{' or '[' for each container not yet closed
    bool first_ = true;        // nothing written yet in the innermost container
    bool value_owed_ = false;  // a key is written, its value not yet
    bool complete_ = false;    // the one top-level value is written
};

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

// ---- Readers of one value, for stored records and their fields. They never
// guess: a value of the wrong kind, or out of range, is refused in the
// reader's words.
Parsed<bool> read_bool(const Value& value);
Parsed<std::string> read_string(const Value& value);
// A whole number within [min, max]; `type` names it in messages ("u8", "u32", …).
Parsed<std::int64_t> read_integer(const Value& value, std::int64_t min, std::int64_t max, std::string_view type);
Parsed<std::uint64_t> read_u64(const Value& value);
Parsed<double> read_f64(const Value& value);
Parsed<float> read_f32(const Value& value);
Parsed<std::vector<std::string>> read_string_list(const Value& value);
Parsed<std::map<std::string, bool>> read_bool_map(const Value& value);
Parsed<std::map<std::string, std::string>> read_string_map(const Value& value);

// The number the shortest text of a 32-bit float reads as, so 1.1f prints "1.1".
Value f32_json(float value);
Value string_list_json(const std::vector<std::string>& list);
// The value, or null when there is none.
template <class T>
Value or_null(const std::optional<T>& value) {
    return value ? Value(*value) : Value(nullptr);
}
template <class V>
Value map_json(const std::map<std::string, V>& map) {
    Value object = Value::object();
    for (const auto& [key, value] : map) object[key] = value;
    return object;
}

// Member access for one record; the record's name appears in the message
// when the value is not an object ("struct WindowState").
class RecordReader {
public:
    static Parsed<RecordReader> open(const Value& value, std::string_view record_name);

    template <class F>
    auto required(std::string_view name, F read) const -> decltype(read(std::declval<const Value&>())) {
        auto it = object_->find(name);
        if (it == object_->end()) return std::unexpected(missing_field(name));
        auto value = read(*it);
        if (!value) return std::unexpected(named(std::move(value.error()), name));
        return value;
    }

    // Absent or null → nullopt.
    template <class F>
    auto optional(std::string_view name, F read) const
        -> Parsed<std::optional<typename decltype(read(std::declval<const Value&>()))::value_type>> {
        using T = typename decltype(read(std::declval<const Value&>()))::value_type;
        auto it = object_->find(name);
        if (it == object_->end() || it->is_null()) return std::optional<T>{};
        auto value = read(*it);
        if (!value) return std::unexpected(named(std::move(value.error()), name));
        return std::optional<T>(std::move(*value));
    }

    bool has(std::string_view name) const { return object_->find(name) != object_->end(); }

private:
    static JsonError named(JsonError e, std::string_view name) {
        if (e.member.empty()) e.member = name;
        return e;
    }
    explicit RecordReader(const Value* object) : object_(object) {}
    const Value* object_;
};

}  // namespace tolvar::json
