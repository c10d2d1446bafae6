#include "feedback/files.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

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

// The bytes go to a temporary name beside the target, are read back and
// compared there, and only then take the target's name: a file under the
// target name is always whole.
Result<> write_verified(const fs::path& path, std::string_view bytes) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name))
        return std::unexpected(CoreError::storage("the feedback file name is not usable"));
    if (!path.has_parent_path())
        return std::unexpected(CoreError::storage("the feedback file would not stay in the chosen folder"));
    const auto temporary = TRY(place_in_folder(path.parent_path(), "." + name + ".tmp"));
    std::error_code ignored;
    const auto failed = [&](std::string text) {
        fs::remove(temporary, ignored);
        return std::unexpected(CoreError::storage(std::move(text)));
    };
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) return failed(fmt::format("could not write the feedback file: {}", std::strerror(errno)));
    }
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, ignored);
    std::ifstream in(temporary, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !in.is_open())
        return failed(fmt::format("could not read the feedback file back: {}", std::strerror(errno)));
    if (back != bytes) return failed("the feedback file did not match what was written");
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) return failed(fmt::format("could not place the feedback file: {}", ec.message()));
    return {};
}

}  // namespace tolvar::feedback
