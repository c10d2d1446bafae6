// A real encrypted store and a folder of real files for the knowledge tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "db/chat_db.h"
#include "support/temp_dir.h"

namespace tolvar::testing {

struct KnowledgeStore {
    KnowledgeStore();
    ~KnowledgeStore();

    TempDir store_dir;
    TempDir files;  // the person's folder
    std::shared_ptr<db::ChatDb> db;

    // Writes a file under the folder (parents made).
    std::filesystem::path put(const std::string& rel, const std::string& bytes);
    // One value of a query, as text ("NULL" for NULL, "" without a row).
    std::string text(const std::string& sql);
    std::int64_t count(const std::string& sql);
};

// Polls until done() holds or 30 s pass; answers whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace tolvar::testing
