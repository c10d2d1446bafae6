// The paths of the data folder's well-known entries. Joining only: nothing
// here touches a file or fails.
#pragma once

#include <filesystem>

namespace tolvar::inference {

struct DataPaths {
    std::filesystem::path folder;
    std::filesystem::path store;             // tolvar.sqlite3
    std::filesystem::path source_documents;  // source-documents
    std::filesystem::path model;             // model.gguf

    static DataPaths under(const std::filesystem::path& folder) {
        return {folder, folder / "tolvar.sqlite3", folder / "source-documents", folder / "model.gguf"};
    }
};

}  // namespace tolvar::inference
