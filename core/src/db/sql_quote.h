// Quoting for the few statements that must spell a name or a text into the
// SQL itself (ATTACH targets, pragma arguments, table and column names),
// where SQLite takes no bound parameter. Everything else binds its values.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::db {

// text between two marks, with every mark inside doubled.
inline std::string quoted(std::string_view text, char mark) {
    std::string out(1, mark);
    for (char c : text) {
        if (c == mark) out += mark;
        out += c;
    }
    return out + mark;
}

inline std::string quote_identifier(std::string_view name) { return quoted(name, '"'); }
inline std::string quote_literal(std::string_view text) { return quoted(text, '\''); }

}  // namespace tolvar::db
