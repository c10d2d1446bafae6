#include "db/fts_tokens.h"

#include <algorithm>

namespace tolvar::db::fts_tokens {

namespace {

constexpr std::size_t longest_term = 32768;

struct Sink {
    const std::function<void(std::size_t, std::string_view)>& token;
    std::size_t index = 0;
};

int collect(void* context, int, const char* token, int bytes, int, int) {
    auto& sink = *static_cast<Sink*>(context);
    sink.token(sink.index, std::string_view(token, std::min<std::size_t>(static_cast<std::size_t>(std::max(bytes, 0)),
                                                                         longest_term)));
    return SQLITE_OK;
}

}  // namespace

fts5_api* fts5_of(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return api;
}

int tokens_each(sqlite3* db, std::span<const std::string_view> texts,
                const std::function<void(std::size_t, std::string_view)>& token) {
    fts5_api* api = fts5_of(db);
    if (!api) return SQLITE_ERROR;
    void* user = nullptr;
    fts5_tokenizer methods{};
    if (int rc = api->xFindTokenizer(api, "unicode61", &user, &methods); rc != SQLITE_OK) return rc;
    Fts5Tokenizer* tokenizer = nullptr;
    if (int rc = methods.xCreate(user, nullptr, 0, &tokenizer); rc != SQLITE_OK) return rc;
    int rc = SQLITE_OK;
    Sink sink{token};
    for (; sink.index < texts.size() && rc == SQLITE_OK; ++sink.index)
        rc = methods.xTokenize(tokenizer, &sink, FTS5_TOKENIZE_DOCUMENT, texts[sink.index].data(),
                               static_cast<int>(texts[sink.index].size()), &collect);
    methods.xDelete(tokenizer);
    return rc;
}

}  // namespace tolvar::db::fts_tokens
