#include "own_folder.h"

#include <sys/stat.h>

#include <cerrno>

namespace tolvar::own_folder {

namespace fs = std::filesystem;

namespace {

bool plain_name(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace

std::expected<durable_file::Folder, std::error_code> open_in(int parent, const std::string& name) {
    if (!plain_name(name) || name.find('/') != std::string::npos)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return durable_file::Folder::open_in(parent, name);
}

std::expected<durable_file::Folder, std::error_code> open_path(const fs::path& root, const fs::path& rel) {
    std::error_code ec;
    if (!root.empty()) fs::create_directories(root, ec);
    if (ec) return std::unexpected(ec);
    auto folder = durable_file::Folder::open(root);
    if (!folder) return std::unexpected(folder.error());
    if (rel.empty() || rel.is_absolute()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    for (const auto& part : rel) {
        auto next = open_in(folder->fd(), part.string());
        if (!next) return std::unexpected(next.error());
        folder.emplace(std::move(*next));
    }
    return folder;
}

std::expected<durable_file::Folder, std::error_code> open_existing(const fs::path& subfolder) {
    const std::string name = subfolder.filename().string();
    if (!plain_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto data = durable_file::Folder::open(subfolder.parent_path());
    if (!data) return std::unexpected(data.error());
    return durable_file::Folder::open_in(data->fd(), name);
}

std::expected<durable_file::Folder, std::error_code> open(const fs::path& subfolder) {
    const fs::path root = subfolder.parent_path();
    const std::string name = subfolder.filename().string();
    if (!plain_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::error_code ec;
    if (!root.empty()) fs::create_directories(root, ec);
    if (ec) return std::unexpected(ec);
    auto data = durable_file::Folder::open(root);
    if (!data) return std::unexpected(data.error());
    return open_in(data->fd(), name);
}

}  // namespace tolvar::own_folder
