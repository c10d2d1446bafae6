// A data folder with a real migrated store (encrypted at rest when given a
// key, which is then the process's key for sealed documents) and the seed
// rows of every table the everything export carries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "db/sqlite.h"
#include "inference/data_paths.h"
#include "support/temp_dir.h"

namespace tolvar::testing {

struct DataFolder {
    explicit DataFolder(std::optional<std::string> key = std::nullopt);
    ~DataFolder();

    TempDir dir;
    inference::DataPaths paths;
    db::Connection conn;
    bool keyed = false;

    void exec(const std::string& sql);
    // Every row of a query, each as one JSON array text.
    std::vector<std::string> rows(const std::string& sql);
    // memories, versions, a correction, a document with its stored copy,
    // a commitment with link and history, an alias, an assistant, two
    // schedules, a chat with a tag and params, a withheld chat and a private one.
    void seed();
};

// The carried columns of each table, in key order, for comparing two stores.
const std::vector<std::pair<std::string, std::string>>& carried_tables();

std::vector<std::string> names_in(const std::filesystem::path& folder);

// A UUID of its own for each short name a test gives a record (synced
// records take only UUIDs as ids), the same each time it is asked and
// sorting as the names do.
std::string uid(std::string_view name);

}  // namespace tolvar::testing
