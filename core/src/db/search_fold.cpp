#include "db/search_fold.h"

#include <array>

#include <fmt/format.h>

#include "text.h"

namespace tolvar::search_fold {

namespace {

struct QuoteFold {
    std::string_view from;
    char to;
};

// The order fold_sql nests its replaces in.
constexpr std::array<QuoteFold, 11> quote_folds{{{"\u2018", '\''},
                                                 {"\u2019", '\''},
                                                 {"\u201A", '\''},
                                                 {"\u201B", '\''},
                                                 {"\u02BC", '\''},
                                                 {"\u2032", '\''},
                                                 {"\u201C", '"'},
                                                 {"\u201D", '"'},
                                                 {"\u201E", '"'},
                                                 {"\u201F", '"'},
                                                 {"\u2033", '"'}}};

std::string plain_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool mapped = false;
        for (const auto& q : quote_folds)
            if (text.substr(i, q.from.size()) == q.from) {
                out += q.to;
                i += q.from.size();
                mapped = true;
                break;
            }
        if (!mapped) out += text[i++];
    }
    return out;
}

void fold_text_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int size = sqlite3_value_bytes(argv[0]);
    std::string folded = fold_query(std::string_view(bytes ? bytes : "", static_cast<std::size_t>(size)));
    sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

std::string fold_query(std::string_view text) {
    // ASCII holds no typographic quote and lowers byte by byte: the common
    // stored memory takes no trip through the Unicode tables.
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) return text::lower(plain_quotes(text));
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
}

std::string fold_sql(std::string_view expression) {
    std::string sql(expression);
    constexpr std::array<unsigned, 11> points{0x2018, 0x2019, 0x201A, 0x201B, 0x02BC, 0x2032,
                                              0x201C, 0x201D, 0x201E, 0x201F, 0x2033};
    for (std::size_t i = 0; i < points.size(); ++i)
        sql = fmt::format("replace({}, char({}), char({}))", sql, points[i], quote_folds[i].to == '\'' ? 39 : 34);
    return fmt::format("lower({})", sql);
}

int install(sqlite3* db) {
    return sqlite3_create_function_v2(db, "fold_text", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                      nullptr, fold_text_function, nullptr, nullptr, nullptr);
}

}  // namespace tolvar::search_fold
