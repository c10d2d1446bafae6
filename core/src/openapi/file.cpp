#include "openapi/file.h"

#include <filesystem>
#include <system_error>

#include "openapi/store.h"
#include "regular_file.h"
#include "utf8.h"

namespace tolvar::openapi {

namespace {

namespace fs = std::filesystem;

CoreError file_error(std::string reason) { return CoreError(errors::InvalidSetting{"api.file", std::move(reason)}); }

CoreError read_refusal(const NotRegular& why) {
    if (why.kind == NotRegularKind::too_large) return too_large_error();
    if (is_not_a_file(why.kind)) return CoreError(errors::NotAFile{why.kind});
    // A name that leads nowhere says why, in our words.
    return file_error("the file could not be read: " + describe(why));
}

}  // namespace

Result<PickedFile> read_picked_file(const std::string& path) {
    const fs::path p(path);
    std::string name = p.has_filename() ? utf8::lossy(p.filename().native()) : path;
    std::string lowered;
    for (char c : name) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (path.empty() || lowered.size() < 5 || !lowered.ends_with(".json"))
        return std::unexpected(file_error("pick an OpenAPI description saved as a .json file"));
    // One open, checked and read as the same file: a FIFO, folder, socket or
    // device at the name is refused at once, never waited on.
    auto file = open_regular_file(p, max_file_bytes);
    if (!file) return std::unexpected(read_refusal(file.error()));
    auto read = read_opened_file(*file, max_file_bytes);
    if (!read) return std::unexpected(read_refusal(read.error()));
    std::string bytes(read->bytes.begin(), read->bytes.end());
    if (utf8::lossy(bytes) != bytes) return std::unexpected(file_error("the file could not be read: it is not UTF-8 text"));
    return PickedFile{std::move(name), std::move(bytes)};
}

}  // namespace tolvar::openapi
