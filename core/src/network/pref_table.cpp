/*
 * Reads and writes preferences as text rows keyed by name. The flag and integer readers both go
 * through read_text and interpret what it returns, so a missing row and a failed statement stay
 * distinct until each reader decides.
 */
#include "network/pref_table.h"

#include <charconv>

namespace tolvar::network::pref {

db::SqlResult<std::optional<std::string>> read_text(db::Connection& conn, std::string_view key) {
    return conn.query_value<std::string>("SELECT value FROM network_pref WHERE key = ?1", key);
}

// A missing key compares unequal to "1" and so reads as off, as does "true".
db::SqlResult<bool> read_flag(db::Connection& conn, std::string_view key) {
    auto text = read_text(conn, key);
    if (!text) return std::unexpected(text.error());
    return *text == std::optional<std::string>("1");
}

db::SqlResult<std::optional<std::int64_t>> read_integer(db::Connection& conn, std::string_view key) {
    auto text = read_text(conn, key);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<std::int64_t>{};
    return parse_integer(**text);
}

// Inserts or overwrites in one statement; the conflict clause relies on key being unique.
db::SqlResult<> write(db::Connection& conn, std::string_view key, std::string_view value) {
    auto done = conn.execute(
        "INSERT INTO network_pref (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        key, value);
    if (!done) return std::unexpected(done.error());
    return {};
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
    // from_chars takes a leading '-' but not '+'.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Without this, "+-5" would lose its plus and parse as -5.
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty() || text == "-") return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing text such as "12x" stops short of the end, and 9223372036854775808 is out of range;
    // both give none.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace tolvar::network::pref
