// A real migrated store file for the chat context tests: threads and
// messages through the chat stores, memories through remember, rows read
// back by SQL.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "chat/records.h"
#include "db/chat_db.h"
#include "memory/records.h"
#include "support/temp_dir.h"

namespace tolvar::testing {

struct ContextStore {
    ContextStore();

    TempDir dir;
    std::filesystem::path path;
    std::shared_ptr<db::ChatDb> db;

    template <class F>
    auto call(F&& body) {
        return db->with_conn_mut([&](db::Connection& conn) { return body(conn); });
    }
    // The same, failing the test on an error.
    template <class F>
    auto run(F&& body) {
        auto result = call(std::forward<F>(body));
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
        return result;
    }

    std::string thread(const std::string& title = "Chat");
    // Under parent, or under the active leaf without one.
    chat::Message add(const std::string& thread_id, chat::Role role, const std::string& text,
                      std::optional<std::string> parent = std::nullopt);
    std::string remember(const std::string& text, MemoryKind kind = MemoryKind::assertion);
    void exec(const std::string& sql);
    std::string text(const std::string& sql);
    std::int64_t count(const std::string& sql);

private:
    int next_request_ = 0;
};

}  // namespace tolvar::testing
