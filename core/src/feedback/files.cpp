#include "feedback/files.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "durable_file.h"

namespace tolvar::feedback {
namespace fs = std::filesystem;

Result<Stamps> now_stamps(db::Connection& conn) {
    auto stmt = conn.prepare(
        "SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), strftime('%Y-%m-%d-%H%M', 'now', 'localtime')");
    if (!stmt) return std::unexpected(CoreError(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(CoreError(row.error()));
    if (!*row) return std::unexpected(CoreError::storage("the clock query gave no row"));
    return Stamps{stmt->text(0), stmt->text(1)};
}

Result<fs::path> place_in_folder(const fs::path& folder, std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return std::unexpected(CoreError::storage("the feedback file name is not usable"));
    fs::path path = folder / fs::path(std::string(name));
    if (path.parent_path() != folder)
        return std::unexpected(CoreError::storage("the feedback file would not stay in the chosen folder"));
    return path;
}

Result<> write_verified(const fs::path& path, std::string_view bytes) {
    const std::string temporary = "." + path.filename().string() + ".tmp";
    if (auto written = durable_file::replace(path, bytes, {.temporary_name = temporary, .mode = 0600}); !written)
        return std::unexpected(CoreError::from_io(written.error().code));
    std::ifstream in(path, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return std::unexpected(CoreError::storage("the feedback file could not be read back"));
    if (back != bytes) return std::unexpected(CoreError::storage("the feedback file did not match what was written"));
    return {};
}

}  // namespace tolvar::feedback
