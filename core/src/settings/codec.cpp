/*
 * Matches stored enumeration texts by position, without knowing the enumeration's type, so the
 * templates in codec.h share this code and only cast the index.
 */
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
        // Points at the key inside value instead of copying it; value outlives every use here.
        text = &value.begin().key();
    } else {
        return std::unexpected(json::invalid_type(value, fmt::format("enum {}", name)));
    }
    // The position found becomes the enumerator in read_enum: "dark" is third in Theme's texts, so
    // it gives 2.
    for (std::size_t i = 0; i < count; ++i)
        if (texts[i] == *text) return i;
    return std::unexpected(json::JsonError{
        fmt::format("unknown variant `{}`, expected one of {}", *text, expected_variants(texts, count))});
}

}  // namespace tolvar::settings
