#include "db/fts_tokens.h"

#include <algorithm>

namespace tolvar::db::fts_tokens {

namespace {

constexpr std::size_t longest_term = 32768;

int collect(void* context, int, const char* token, int bytes, int, int) {
    auto& out = *static_cast<std::vector<std::string>*>(context);
    out.emplace_back(token, std::min<std::size_t>(static_cast<std::size_t>(std::max(bytes, 0)), longest_term));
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

int tokens_each(sqlite3* db, std::span<const std::string_view> texts, std::vector<std::vector<std::string>>& out) {
    out.assign(texts.size(), {});
    fts5_api* api = fts5_of(db);
    if (!api) return SQLITE_ERROR;
    void* user = nullptr;
    fts5_tokenizer methods{};
    if (int rc = api->xFindTokenizer(api, "unicode61", &user, &methods); rc != SQLITE_OK) return rc;
    Fts5Tokenizer* tokenizer = nullptr;
    if (int rc = methods.xCreate(user, nullptr, 0, &tokenizer); rc != SQLITE_OK) return rc;
    int rc = SQLITE_OK;
    for (std::size_t i = 0; i < texts.size() && rc == SQLITE_OK; ++i)
        rc = methods.xTokenize(tokenizer, &out[i], FTS5_TOKENIZE_DOCUMENT, texts[i].data(),
                               static_cast<int>(texts[i].size()), &collect);
    methods.xDelete(tokenizer);
    return rc;
}

}  // namespace tolvar::db::fts_tokens
