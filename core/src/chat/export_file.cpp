#include "chat/export_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "ascii.h"
#include "durable_file.h"
#include "own_folder.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t slug_chars = 40;

CoreError storage(const std::error_code& ec) { return errors::StorageFailure{ec.message()}; }

// Each missing folder of the path, made 0700 so no one else can list what
// was saved there; existing ones are left as they are.
std::error_code make_folders(const fs::path& folder) {
    fs::path at;
    for (const auto& part : folder) {
        at /= part;
        if (part == at.root_path() || part.empty()) continue;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return {errno, std::generic_category()};
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    return {};
}


}  // namespace

std::string export_slug(std::string_view title) {
    std::string mapped;
    for (std::size_t at = 0; at < title.size();) {
        const char32_t c = utf8::next_lossy(title, at);
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') mapped.push_back(static_cast<char>(c - 'A' + 'a'));
            else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) mapped.push_back(static_cast<char>(c));
            else mapped.push_back('-');
        } else if (text::is_alphabetic(c) || text::is_numeric(c)) {
            utf8::append(mapped, c);
        } else {
            mapped.push_back('-');
        }
    }
    std::string joined;
    std::size_t start = 0;
    while (start <= mapped.size()) {
        auto dash = mapped.find('-', start);
        if (dash == std::string::npos) dash = mapped.size();
        if (dash > start) {
            if (!joined.empty()) joined.push_back('-');
            joined.append(mapped, start, dash - start);
        }
        start = dash + 1;
    }
    if (joined.empty()) return "chat";
    return std::string(utf8::first_chars(joined, slug_chars));
}

std::string export_file_name(std::string_view title, std::string_view thread_id, bool json) {
    return fmt::format("{}-{}.{}", export_slug(title), utf8::first_chars(thread_id, 8), json ? "json" : "md");
}

namespace {

Result<fs::path> place_export(const durable_file::Folder& opened, const fs::path& folder, std::string_view name,
                              std::string_view text) {
    const fs::path path = folder / std::string(name);
    // The save is confirmed only when the file read back is the text meant.
    if (auto written = durable_file::place_in(opened.fd(), std::string(name), text, 0600); !written) {
        if (written.error().step == durable_file::Failure::Step::write && written.error().code == std::errc::io_error)
            return std::unexpected(CoreError(errors::StorageFailure{"the saved file did not read back as it was written"}));
        return std::unexpected(storage(written.error().code));
    }
    return path;
}

}  // namespace

Result<fs::path> write_export(const fs::path& folder, std::string_view name, std::string_view text) {
    if (auto ec = make_folders(folder)) return std::unexpected(storage(ec));
    auto opened = durable_file::Folder::open(folder);
    if (!opened) return std::unexpected(storage(opened.error()));
    return place_export(*opened, folder, name, text);
}

Result<fs::path> write_own_export(const fs::path& exports, std::string_view name, std::string_view text) {
    auto opened = own_folder::open(exports);
    if (!opened) return std::unexpected(storage(opened.error()));
    return place_export(*opened, exports, name, text);
}

std::string folder_from_picker(std::string_view picked) {
    const std::string_view trimmed = utf8::trim(picked);
    if (!trimmed.starts_with("file://")) return std::string(trimmed);
    const std::string bytes = ascii::percent_decode(trimmed.substr(7));
    return utf8::is_valid(bytes) ? bytes : utf8::lossy(bytes);
}

}  // namespace tolvar::chat
