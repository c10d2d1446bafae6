// The application context: the app's constant description of itself (who it
// is, its main window, the content security policy, which local files the
// page may load) and the asset table of the web front end compiled into the
// program. Built once before any window exists and never changed after, so
// any thread may read it without a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_error.h"

namespace tolvar::context {

// Layout of the tables tolvar_embed_files generates.
struct EmbeddedFile {
    std::string_view name;
    std::string_view bytes;
};

struct Identity {
    std::string_view product_name = "Tolvar";
    std::string_view version = "0.1.0";
    std::string_view identifier = "app.tolvar";
    std::string_view program_name = "tolvar";
};

struct WindowDefinition {
    std::string_view label = "main";
    std::string_view page = "index.html";
    std::string_view title = "Tolvar";
    int width = 1000;  // logical points, also the minimum
    int height = 700;
    bool visible_at_creation = false;
    bool transparent = true;
    bool resizable = true;
    bool decorations = true;
};

// The app's own scheme and origin, which every page comes from.
inline constexpr std::string_view asset_scheme = "tolvar";
inline constexpr std::string_view asset_origin = "tolvar://localhost";
// Serves local files inside the file-serving scope.
inline constexpr std::string_view file_scheme = "tolvar-file";

struct Response {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

class AppContext {
public:
    AppContext(std::span<const EmbeddedFile> assets, std::string_view script_hashes);

    Identity identity;
    WindowDefinition main_window;

    // The policy as configured, and as sent: with the script hashes in
    // script-src.
    const std::string& policy() const { return policy_; }
    const std::string& policy_header() const { return policy_header_; }
    std::string_view script_hashes() const { return script_hashes_; }

    // The unpacked bytes of the file at key ("/index.html"), or nothing.
    std::optional<std::string> asset(std::string_view key) const;
    std::vector<std::string> asset_keys() const;

    // The answer to a request path of the asset origin: an unknown path
    // serves the document. Every answer carries the policy header. A body
    // the caller unpacked ahead (by asset(request_path)) is served as it is.
    Result<Response> serve(std::string_view request_path, std::optional<std::string> unpacked = std::nullopt) const;

    // The answer to a request of the file-serving scheme for an absolute
    // path, with data_folder the app data folder: inside the scope the
    // file's bytes, outside it 403 with an empty body. With a Range header
    // of one range ("bytes=a-b", "bytes=a-", "bytes=-n") only those bytes
    // are read and answered 206; a range past the end is answered 416.
    Response serve_file(std::string_view request_path, const std::filesystem::path& data_folder,
                        std::string_view range = {}) const;

private:
    std::span<const EmbeddedFile> assets_;
    std::string_view script_hashes_;
    std::string policy_;
    std::string policy_header_;

    const EmbeddedFile* find(std::string_view key) const;
};

// The content type of a body served under key: a recognisable binary
// signature first, then the extension.
std::string content_type_for(std::string_view key, std::string_view body);

// The one byte range a Range header asks of a file of size bytes: {first,
// last} inclusive; nullopt for a header this does not read (served whole);
// {size, size} marks a range past the end.
std::optional<std::pair<std::uint64_t, std::uint64_t>> byte_range(std::string_view header, std::uint64_t size);

// Whether an absolute path lies inside the file-serving scope of data_folder
// (its attachments and pictures folders, any depth). Symbolic links and ".."
// are resolved first, so a link cannot lead outside.
bool in_file_scope(const std::filesystem::path& path, const std::filesystem::path& data_folder);

// Builds the context from the tables compiled into the program; fails when
// the table has no document, or the document does not unpack.
Result<AppContext> build();

}  // namespace tolvar::context
