// The data folder's fixed paths, built from its root. Touches no file.
#pragma once

#include <filesystem>

namespace tolvar::inference {

struct DataPaths {
    std::filesystem::path root;
    std::filesystem::path db;                // tolvar.sqlite3
    std::filesystem::path source_documents;  // source-documents
    std::filesystem::path model;             // model.gguf

    static DataPaths under(const std::filesystem::path& root) {
        return {root, root / "tolvar.sqlite3", root / "source-documents", root / "model.gguf"};
    }
    std::filesystem::path attachments() const { return root / "attachments"; }
    std::filesystem::path logs() const { return root / "logs"; }
};

}  // namespace tolvar::inference
