#include "context/app_context.h"

#include <brotli/decode.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <sstream>

#include <fmt/core.h>

#include "ascii.h"
#include "at_rest/protected_files.h"
#include "regular_file.h"

namespace tolvar::context {

extern const EmbeddedFile ui_assets[];
extern const std::size_t ui_assets_count;
extern const std::string_view ui_script_hashes;

namespace {

// Directive order is the configuration's; the header gets the script hashes
// appended to script-src and nothing else changed.
struct Directive {
    std::string_view name;
    std::string sources;
};

std::vector<Directive> directives() {
    std::string origin(asset_origin);
    std::string files = fmt::format("{}:", file_scheme);
    return {
        {"default-src", "'self' " + origin},
        {"script-src", "'self' " + origin},
        {"connect-src", "'self' " + origin},
        {"style-src", "'self' " + origin + " 'unsafe-inline'"},
        {"img-src", "'self' " + origin + " " + files + " blob: data:"},
        {"font-src", "'self' " + origin},
        {"frame-src", "tolvar-preview:"},
        {"object-src", "'none'"},
    };
}

std::string join_policy(const std::vector<Directive>& list) {
    std::string out;
    for (const auto& d : list) {
        if (!out.empty()) out += "; ";
        out += fmt::format("{} {}", d.name, d.sources);
    }
    return out;
}

std::optional<std::string> unpack(std::string_view packed) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    const auto* next_in = reinterpret_cast<const uint8_t*>(packed.data());
    size_t available_in = packed.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t chunk[64 * 1024];
        uint8_t* next_out = chunk;
        size_t available_out = sizeof chunk;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(chunk), sizeof chunk - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    return out;
}

std::string_view extension_of(std::string_view key) {
    auto slash = key.rfind('/');
    auto dot = key.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return key.substr(dot + 1);
}

Response with_policy(Response r, const std::string& header) {
    r.headers.emplace_back("Content-Security-Policy", header);
    return r;
}

}  // namespace

AppContext::AppContext(std::span<const EmbeddedFile> assets, std::string_view script_hashes)
    : assets_(assets), script_hashes_(script_hashes) {
    auto list = directives();
    policy_ = join_policy(list);
    for (auto& d : list) {
        if (d.name == "script-src" && !script_hashes_.empty()) d.sources += " " + std::string(script_hashes_);
    }
    policy_header_ = join_policy(list);
}

const EmbeddedFile* AppContext::find(std::string_view key) const {
    if (key.starts_with('/')) key.remove_prefix(1);
    for (const auto& file : assets_) {
        if (file.name == key) return &file;
    }
    return nullptr;
}

std::optional<std::string> AppContext::asset(std::string_view key) const {
    const EmbeddedFile* file = find(key);
    if (!file) return std::nullopt;
    return unpack(file->bytes);
}

std::vector<std::string> AppContext::asset_keys() const {
    std::vector<std::string> keys;
    for (const auto& file : assets_) keys.push_back(fmt::format("/{}", file.name));
    return keys;
}

Result<Response> AppContext::serve(std::string_view request_path, std::optional<std::string> unpacked) const {
    std::string path(request_path);
    if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    if (path.ends_with('/')) path.pop_back();
    path = ascii::percent_decode(path);
    if (path.empty()) {
        path = "index.html";
    } else if (path.starts_with('/')) {
        path.erase(0, 1);
    }
    const EmbeddedFile* file = nullptr;
    std::string key;
    for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        if ((file = find(candidate))) {
            key = "/" + candidate;
            break;
        }
    }
    if (!file) return std::unexpected(CoreError::storage(fmt::format("asset not found: {}", request_path)));
    auto body = unpacked && key == request_path ? std::move(unpacked) : unpack(file->bytes);
    if (!body) return std::unexpected(CoreError::storage(fmt::format("asset {} does not unpack", key)));
    Response r;
    r.content_type = content_type_for(key, *body);
    r.body = std::move(*body);
    return with_policy(std::move(r), policy_header_);
}

Response AppContext::serve_file(std::string_view request_path, const std::filesystem::path& data_folder,
                                std::string_view range) const {
    Response refused;
    refused.status = 403;
    refused.content_type = "text/plain";
    refused = with_policy(std::move(refused), policy_header_);
    std::filesystem::path path(ascii::percent_decode(request_path));
    if (!path.is_absolute() || data_folder.empty() || !in_file_scope(path, data_folder)) return refused;
    // Opened without waiting and read by the descriptor checked: a FIFO put at
    // the name is refused at once, and no file is read past what one of a
    // chat's files can be, whatever size it claims.
    auto file = open_regular_file(path);
    if (!file) return refused;
    const std::uint64_t size = file->size();
    auto read_at = [&](std::uint64_t at, std::size_t n) -> std::optional<std::string> {
        std::string out(n, '\0');
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(file->fd(), out.data() + done, n - done, static_cast<off_t>(at + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        out.resize(done);
        return out;
    };
    Response r;
    r.headers.emplace_back("Accept-Ranges", "bytes");
    auto wanted = range.empty() ? std::nullopt : byte_range(range, size);
    if (wanted && wanted->first >= size) {
        r.status = 416;
        r.content_type = "text/plain";
        r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        return with_policy(std::move(r), policy_header_);
    }
    if (wanted) {
        // A long recording or document is read only where it is asked for,
        // and a part at most as long as a whole file here may be.
        wanted->second = std::min(wanted->second, wanted->first + at_rest::largest_protected_content - 1);
        auto body = read_at(wanted->first, static_cast<std::size_t>(wanted->second - wanted->first + 1));
        if (!body || body->size() != wanted->second - wanted->first + 1) return refused;
        r.body = std::move(*body);
        r.status = 206;
        r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", wanted->first, wanted->second, size));
        // The type is known from the file's start, not from a middle slice.
        const auto head = read_at(0, 16).value_or("");
        r.content_type = content_type_for(path.string(), head);
        return with_policy(std::move(r), policy_header_);
    }
    if (size > at_rest::largest_protected_content) return refused;
    auto whole = read_opened_file(*file, at_rest::largest_protected_content);
    if (!whole) return refused;
    r.body.assign(whole->bytes.begin(), whole->bytes.end());
    r.content_type = content_type_for(path.string(), r.body);
    return with_policy(std::move(r), policy_header_);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> byte_range(std::string_view header, std::uint64_t size) {
    constexpr std::string_view unit = "bytes=";
    if (!header.starts_with(unit)) return std::nullopt;
    header.remove_prefix(unit.size());
    const auto dash = header.find('-');
    if (dash == std::string_view::npos || header.find(',') != std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        if (digits.empty() || digits.size() > 19) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return n;
    };
    const auto first = number(header.substr(0, dash));
    const auto last = number(header.substr(dash + 1));
    if (!first) {
        // "-n": the last n bytes.
        if (!last || *last == 0) return std::nullopt;
        if (size == 0) return std::pair{size, size};
        return std::pair{size - std::min(*last, size), size - 1};
    }
    if (header.size() > dash + 1 && !last) return std::nullopt;
    if (last && *last < *first) return std::nullopt;
    if (*first >= size) return std::pair{size, size};
    return std::pair{*first, last ? std::min(*last, size - 1) : size - 1};
}

std::string content_type_for(std::string_view key, std::string_view body) {
    if (body.starts_with("wOF2")) return "font/woff2";
    if (body.starts_with("wOFF")) return "font/woff";
    if (body.starts_with("OTTO")) return "font/otf";
    if (body.starts_with(std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
    if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (body.starts_with("\xff\xd8\xff")) return "image/jpeg";
    if (body.starts_with("GIF8")) return "image/gif";
    if (body.size() >= 12 && body.starts_with("RIFF") && body.substr(8, 4) == "WEBP") return "image/webp";
    std::string ext(extension_of(key));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "html") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
    if (ext == "json") return "application/json";
    if (ext == "txt") return "text/plain";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "ico") return "image/vnd.microsoft.icon";
    if (ext == "csv") return "text/csv";
    return "application/octet-stream";
}

bool in_file_scope(const std::filesystem::path& path, const std::filesystem::path& data_folder) {
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(path, ec);
    if (ec) return false;
    auto base = std::filesystem::weakly_canonical(data_folder, ec);
    if (ec) return false;
    for (std::string_view folder : {"attachments", "pictures"}) {
        auto scope = base / folder;
        auto [end, _] = std::mismatch(scope.begin(), scope.end(), real.begin(), real.end());
        // Strictly below the folder: the folder itself is no file to serve.
        if (end == scope.end() && std::distance(scope.begin(), scope.end()) < std::distance(real.begin(), real.end())) {
            return true;
        }
    }
    return false;
}

Result<AppContext> build() {
    AppContext context(std::span(ui_assets, ui_assets_count), ui_script_hashes);
    // Only the document is unpacked here: unpacking the whole table took a
    // tenth of the way to the first paint, and a body that does not unpack
    // fails its own request (the build's tests unpack every one).
    if (!context.asset("/index.html")) return std::unexpected(CoreError::storage("the asset table has no /index.html"));
    return context;
}

}  // namespace tolvar::context
