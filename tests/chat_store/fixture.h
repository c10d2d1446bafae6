// A real store file for the chat store tests, plain or encrypted, behind the
// shared ChatDb, with short helpers to make threads and messages.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chat/message_store.h"
#include "chat/thread_store.h"
#include "db/chat_db.h"
#include "support/temp_dir.h"
#include "support/webhook_receiver.h"

namespace tolvar::testing {

// A key used only by these tests' encrypted stores.
inline constexpr std::string_view test_key = "8f1c2d3e4a5b6c7d8e9f00112233445566778899aabbccddeeff001122334455";

struct ChatStore {
    explicit ChatStore(bool encrypted = false);

    TempDir dir;
    std::filesystem::path path;
    std::shared_ptr<db::ChatDb> db;

    // Runs body on the shared connection; fails the test on an error.
    template <class F>
    auto run(F&& body) {
        auto result = db->with_conn_mut([&](db::Connection& conn) { return body(conn); });
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
        return result;
    }

    std::string thread(const std::string& title = "Chat");
    // Under parent, or under the active leaf without one.
    chat::Message add(const std::string& thread_id, chat::Role role, const std::string& text,
                      std::optional<std::string> parent = std::nullopt);
    // A new root, beside any other roots of the thread.
    chat::Message root(const std::string& thread_id, const std::string& text);
    chat::Message get(const std::string& id);
    chat::Thread thread_row(const std::string& id);
    // One value of a query, as text (NULL as "NULL").
    std::string sql_text(const std::string& sql);
};

}  // namespace tolvar::testing
