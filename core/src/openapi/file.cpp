#include "openapi/file.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "openapi/store.h"
#include "regular_file.h"
#include "utf8.h"

namespace tolvar::openapi {

namespace {

namespace fs = std::filesystem;

CoreError file_error(std::string reason) { return CoreError(errors::InvalidSetting{"api.file", std::move(reason)}); }

}  // namespace

Result<PickedFile> read_picked_file(const std::string& path) {
    const fs::path p(path);
    std::string name = p.has_filename() ? utf8::lossy(p.filename().native()) : path;
    std::string lowered;
    for (char c : name) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (path.empty() || lowered.size() < 5 || !lowered.ends_with(".json"))
        return std::unexpected(file_error("pick an OpenAPI description saved as a .json file"));
    std::error_code ec;
    auto status = fs::status(p, ec);
    if (ec) return std::unexpected(file_error("the file could not be read: " + ec.message()));
    if (!fs::is_regular_file(status)) {
        auto found = check_regular_file(p);
        if (!found && is_not_a_file(found.error().kind)) return std::unexpected(CoreError(errors::NotAFile{found.error().kind}));
        return std::unexpected(file_error("the file could not be read: it is not a file"));
    }
    auto size = fs::file_size(p, ec);
    if (ec) return std::unexpected(file_error("the file could not be read: " + ec.message()));
    if (size > max_file_bytes) return std::unexpected(too_large_error());
    // Read as the regular file it was seen to be, without blocking: a FIFO
    // put at the name since is refused, not waited on.
    auto read = read_regular_file_or_why(p, max_file_bytes);
    if (!read && read.error().kind == NotRegularKind::too_large) return std::unexpected(too_large_error());
    if (!read && is_not_a_file(read.error().kind)) return std::unexpected(CoreError(errors::NotAFile{read.error().kind}));
    if (!read) return std::unexpected(file_error("the file could not be read: it is not a file"));
    std::string bytes(read->bytes.begin(), read->bytes.end());
    if (utf8::lossy(bytes) != bytes) return std::unexpected(file_error("the file could not be read: it is not UTF-8 text"));
    return PickedFile{std::move(name), std::move(bytes)};
}

}  // namespace tolvar::openapi
