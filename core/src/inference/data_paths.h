// The data folder's fixed paths, built from its root. Touches no file.
#pragma once

#include <filesystem>

namespace tolvar::inference {

// Derives every path from one root. under() fills the stored fields once, while the methods join
// root with a fixed name on each call, so assigning a new root by hand moves what the methods
// return but leaves db, source_documents and model in the old folder.
struct DataPaths {
    std::filesystem::path root;
    std::filesystem::path db;                // tolvar.sqlite3
    std::filesystem::path source_documents;  // source-documents
    std::filesystem::path model;             // model.gguf

    static DataPaths under(const std::filesystem::path& root) {
        // Filled by position, so these four values must stay in the order the fields are declared;
        // all are paths, and a swap would still compile.
        return {root, root / "tolvar.sqlite3", root / "source-documents", root / "model.gguf"};
    }
    std::filesystem::path attachments() const { return root / "attachments"; }
    std::filesystem::path exports() const { return root / "exports"; }
    std::filesystem::path logs() const { return root / "logs"; }
    std::filesystem::path models() const { return root / "models"; }
    std::filesystem::path updates() const { return root / "updates"; }
    std::filesystem::path pictures() const { return root / "pictures"; }
    std::filesystem::path engine_slots() const { return root / "engine-slots"; }
    // The web view's kept files: the page's local storage only.
    std::filesystem::path web_storage() const { return root / "web-storage"; }
    std::filesystem::path link_key() const { return root / "link.key"; }
    std::filesystem::path instance_lock() const { return root / ".tolvar.lock"; }
    std::filesystem::path focus_request() const { return root / ".tolvar.focus"; }
    std::filesystem::path erase_keys_pending() const { return root / ".tolvar-erase-keys-pending"; }
};

}  // namespace tolvar::inference
