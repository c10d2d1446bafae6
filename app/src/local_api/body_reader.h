// Typed reads of a request body's members: a member of the wrong type, a
// number out of range or a null where none is allowed make the body
// unreadable. Duplicate members are already refused by the JSON reader.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>

#include "json.h"

namespace tolvar::local_api::body {

// Which member could not be read and why; form covers a wrong type and a
// null where none is allowed.
struct Unreadable {
    enum class Why : std::uint8_t { form, range, missing };
    std::string_view field;
    Why why = Why::form;
};

template <class T>
using Read = std::expected<T, Unreadable>;

inline const json::Value* member(const json::Value& object, std::string_view name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Absent (or null where null counts as absent) gives none.
inline Read<std::optional<float>> number(const json::Value& object, std::string_view name) {
    const auto* v = member(object, name);
    if (!v || v->is_null()) return std::optional<float>{};
    // The one float reader every record uses: a number past what a float
    // holds is refused by its rule, said here as out of range.
    auto read = json::read_f32(*v);
    if (!read) return std::unexpected(Unreadable{name, v->is_number() ? Unreadable::Why::range : Unreadable::Why::form});
    return std::optional<float>(*read);
}

inline Read<std::optional<std::uint32_t>> whole(const json::Value& object, std::string_view name) {
    const auto* v = member(object, name);
    if (!v || v->is_null()) return std::optional<std::uint32_t>{};
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v->get<std::uint64_t>()));
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0 &&
        v->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max())
        return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v->get<std::int64_t>()));
    return std::unexpected(Unreadable{name, v->is_number() ? Unreadable::Why::range : Unreadable::Why::form});
}

inline Read<bool> flag(const json::Value& object, std::string_view name) {
    const auto* v = member(object, name);
    if (!v) return false;
    if (!v->is_boolean()) return std::unexpected(Unreadable{name});
    return v->get<bool>();
}

inline Read<std::string> text(const json::Value& object, std::string_view name) {
    const auto* v = member(object, name);
    if (!v) return std::unexpected(Unreadable{name, Unreadable::Why::missing});
    if (!v->is_string()) return std::unexpected(Unreadable{name});
    return v->get<std::string>();
}

// An absent list is empty; a null or a non-list is unreadable.
inline Read<json::Value> list(const json::Value& object, std::string_view name, bool required) {
    const auto* v = member(object, name);
    if (!v) {
        if (required) return std::unexpected(Unreadable{name, Unreadable::Why::missing});
        return json::Value::array();
    }
    if (!v->is_array()) return std::unexpected(Unreadable{name});
    return *v;
}

// The first of the reads that failed, in the order given.
template <class... R>
std::optional<Unreadable> first_failure(const R&... reads) {
    std::optional<Unreadable> first;
    ((first = first ? first : (reads ? std::nullopt : std::optional<Unreadable>(reads.error()))), ...);
    return first;
}

// The refusal's sentence: a missing or out-of-range member is named, any
// other fault is the body's.
inline std::string sentence(const Unreadable& u, std::string_view body_text) {
    switch (u.why) {
        case Unreadable::Why::missing: return "The request could not be read: " + std::string(u.field) + " is required.";
        case Unreadable::Why::range: return "The request could not be read: " + std::string(u.field) + " is out of range.";
        case Unreadable::Why::form: break;
    }
    return std::string(body_text);
}

// A member whose text is read leniently: the string, or empty.
inline std::string loose_text(const json::Value& object, std::string_view name) {
    const auto* v = object.is_object() ? member(object, name) : nullptr;
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace tolvar::local_api::body
