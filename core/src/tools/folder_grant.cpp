#include "tools/folder_grant.h"

#include <mutex>
#include <system_error>

namespace tolvar::tools {

namespace fs = std::filesystem;

std::shared_ptr<FolderGrant> FolderGrant::shared() {
    static const std::shared_ptr<FolderGrant> grant = std::make_shared<FolderGrant>();
    return grant;
}

bool path_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o) {
        // A trailing separator is an empty last component.
        if (o->empty() && std::next(o) == outer.end()) break;
        if (i == inner.end() || *i != *o) return false;
        ++i;
    }
    return true;
}

void FolderGrant::protect(const fs::path& data_folder) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(data_folder, ec);
    std::unique_lock lock(mutex_);
    protected_ = ec ? data_folder.lexically_normal() : resolved;
}

bool FolderGrant::is_protected(const fs::path& resolved) const {
    std::shared_lock lock(mutex_);
    return protected_ && path_within(resolved, *protected_);
}

std::expected<void, std::string> FolderGrant::set(const std::optional<std::string>& path) {
    if (!path) {
        std::unique_lock lock(mutex_);
        root_.reset();
        return {};
    }
    if (path->empty() || path->find('\0') != std::string::npos) return std::unexpected(std::string(cannot_open_text));
    std::error_code ec;
    fs::path resolved = fs::canonical(fs::path(*path), ec);
    if (ec) return std::unexpected(std::string(cannot_open_text));
    auto status = fs::status(resolved, ec);
    if (ec || !fs::is_directory(status)) return std::unexpected(std::string(not_a_folder_text));
    if (resolved == resolved.root_path()) return std::unexpected(std::string(whole_disk_text));
    if (is_protected(resolved)) return std::unexpected(std::string(own_folder_text));
    std::unique_lock lock(mutex_);
    root_ = std::move(resolved);
    return {};
}

std::optional<fs::path> FolderGrant::root() const {
    std::shared_lock lock(mutex_);
    return root_;
}

}  // namespace tolvar::tools
