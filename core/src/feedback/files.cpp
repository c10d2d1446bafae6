#include "feedback/files.h"

#include <system_error>

#include <fmt/format.h>

#include "durable_file.h"
#include "utf8.h"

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
    if (name == ".." || name.find_first_of("/\\") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return std::unexpected(CoreError::storage("the feedback file name is not usable"));
    fs::path path = folder / fs::path(std::string(name));
    // "" and "." join to the folder itself, not to a file in it.
    if (name.empty() || name == "." || path.parent_path() != folder)
        return std::unexpected(CoreError::storage("the feedback file would not stay in the chosen folder"));
    return path;
}

namespace {

Result<> checked_name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name))
        return std::unexpected(CoreError::storage("the feedback file name is not usable"));
    return {};
}

Result<> as_sentence(const std::expected<void, durable_file::Failure>& placed) {
    if (placed) return {};
    const auto& failure = placed.error();
    if (failure.step == durable_file::Failure::Step::rename)
        return std::unexpected(CoreError::storage(fmt::format("could not place the feedback file: {}", failure.code.message())));
    if (failure.code == std::errc::io_error)
        return std::unexpected(CoreError::storage("the feedback file did not match what was written"));
    return std::unexpected(CoreError::storage(fmt::format("could not write the feedback file: {}", failure.code.message())));
}

}  // namespace

// The bytes go to a new temporary beside the target, are read back and
// compared there, and only then take the target's name: a file under the
// target name is always whole, and a name planted in the folder is never
// written through.
Result<> write_verified(const fs::path& path, std::string_view bytes) {
    TRY(checked_name(path.filename().string()));
    if (!path.has_parent_path())
        return std::unexpected(CoreError::storage("the feedback file would not stay in the chosen folder"));
    return as_sentence(durable_file::place(path, bytes, 0600));
}

Result<> write_verified_in(int folder, const std::string& name, std::string_view bytes) {
    TRY(checked_name(name));
    if (name.find('/') != std::string::npos)
        return std::unexpected(CoreError::storage("the feedback file would not stay in the chosen folder"));
    return as_sentence(durable_file::place_in(folder, name, bytes, 0600));
}

}  // namespace tolvar::feedback
