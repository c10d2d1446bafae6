// Quoting for the few statements that must spell a name or a text into the
// SQL itself (ATTACH targets, pragma arguments, table and column names),
// where SQLite takes no bound parameter. Everything else binds its values.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::db {

// "name", with every " doubled.
inline std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

// 'text', with every ' doubled.
inline std::string quote_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + '\'';
}

}  // namespace tolvar::db
