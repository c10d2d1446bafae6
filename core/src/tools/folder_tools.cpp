#include "tools/folder_tools.h"


#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "regular_file.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view no_folder_text = "no folder is picked; ask the person to pick one for this chat";
constexpr std::string_view outside_text = "the path must be inside the picked folder";
const std::vector<Platform> desktop_platforms{Platform::mac, Platform::windows, Platform::linux_};

constexpr std::array<std::string_view, 35> text_extensions{
    "txt", "md", "markdown", "csv", "tsv", "json", "yaml", "yml", "toml", "xml", "html", "htm",
    "log", "ini", "cfg", "conf", "rst", "tex", "srt", "rs", "py", "js", "ts", "tsx",
    "jsx", "css", "sh", "sql", "java", "kt", "swift", "c", "h", "cpp", "go"};

std::unexpected<std::string> folder_failure(std::string_view text) { return std::unexpected(std::string(text)); }

std::optional<std::string> string_argument(const json::Value& arguments, std::string_view key) {
    if (!arguments.is_object()) return std::nullopt;
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string folder_label(const std::shared_ptr<FolderGrant>& grant) {
    auto root = grant->root();
    if (!root) return "the picked folder";
    auto name = root->filename().string();
    return name.empty() ? "the folder" : utf8::lossy(name);
}

// The relative path resolved inside the grant, or the refusal.
std::expected<fs::path, std::string> confine(const fs::path& root, std::string_view relative) {
    fs::path joined = root;
    for (const auto& part : fs::path(std::string(relative))) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (part.has_root_directory() || part.has_root_name() || name == "..") return folder_failure(outside_text);
        if (utf8::lossy(name).starts_with('.')) return folder_failure("hidden files and folders are not available");
        joined /= part;
    }
    if (relative.starts_with('/')) return folder_failure(outside_text);
    std::error_code ec;
    fs::path canonical = fs::canonical(joined, ec);
    if (ec || relative.find('\0') != std::string_view::npos) return folder_failure("no such file or folder");
    if (!path_within(canonical, root)) return folder_failure(outside_text);
    return canonical;
}

struct Entry {
    std::string name;
    bool folder = false;
    std::uintmax_t size = 0;
    std::string key;  // the lower-cased name the listing sorts by
};

}  // namespace

bool is_text_file_name(std::string_view name) {
    if (name == "..") return false;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string ext(name.substr(dot + 1));
    std::ranges::transform(ext, ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return std::ranges::find(text_extensions, ext) != text_extensions.end();
}

FolderList::FolderList(std::shared_ptr<FolderGrant> grant)
    : spec_{.source = ToolSource::built_in(),
            .name = "folder_list",
            .title = "List the picked folder",
            .description = "Lists the files and folders directly inside the folder the person picked for this chat, "
                           "or inside one of its subfolders. Only the person's picked folder is reachable. Text files "
                           "can then be read with folder_read.",
            .platforms = desktop_platforms,
            .parameters = json::Value{{"type", "object"},
                                      {"properties",
                                       {{"path",
                                         {{"type", "string"},
                                          {"description", "A subfolder of the picked folder, such as \"notes/2026\". "
                                                          "Leave out for the folder itself."},
                                          {"maxLength", 512}}}}},
                                      {"additionalProperties", false}},
            .effect = Effect::read},
      grant_(std::move(grant)) {}

std::string FolderList::describe(const json::Value& arguments) const {
    auto path = string_argument(arguments, "path");
    if (path && !path->empty()) return fmt::format("List the files in {}/{}", folder_label(grant_), *path);
    return fmt::format("List the files in {}", folder_label(grant_));
}

RunResult FolderList::run(const CallContext&, const json::Value& arguments) const {
    auto root = grant_->root();
    if (!root) return folder_failure(no_folder_text);
    auto folder = confine(*root, string_argument(arguments, "path").value_or(""));
    if (!folder) return std::unexpected(folder.error());
    std::error_code ec;
    if (!fs::is_directory(*folder, ec)) return folder_failure("that is a file, not a folder; use folder_read");
    fs::directory_iterator it(*folder, ec);
    if (ec) return folder_failure("the folder cannot be read");
    std::vector<Entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = utf8::lossy(it->path().filename().string());
        if (!name.empty() && name.starts_with('.')) continue;
        std::error_code entry_ec;
        fs::path canonical = fs::canonical(it->path(), entry_ec);
        if (entry_ec || !path_within(canonical, *root) || grant_->is_protected(canonical)) continue;
        auto status = fs::status(it->path(), entry_ec);
        if (entry_ec) continue;
        if (fs::is_regular_file(status)) {
            auto size = fs::file_size(it->path(), entry_ec);
            if (entry_ec) continue;
            entries.push_back({name, false, size, text::lower(name)});
        } else if (fs::is_directory(status)) {
            entries.push_back({name, true, 0, text::lower(name)});
        }
    }
    std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
        if (a.folder != b.folder) return a.folder;
        return a.key < b.key;
    });
    std::string text;
    for (std::size_t i = 0; i < entries.size() && i < max_listed_entries; ++i) {
        const Entry& e = entries[i];
        if (!text.empty()) text += '\n';
        if (e.folder) text += e.name + "/";
        else if (is_text_file_name(e.name)) text += fmt::format("{} ({} bytes)", e.name, e.size);
        else text += fmt::format("{} ({} bytes, not a text file)", e.name, e.size);
    }
    if (entries.size() > max_listed_entries) text += fmt::format("\n[{} more not shown]", entries.size() - max_listed_entries);
    if (entries.empty()) text = "The folder is empty.";
    return ToolOutput{.text = std::move(text),
                      .summary = fmt::format("{} item{} listed", entries.size(), entries.size() == 1 ? "" : "s")};
}

FolderRead::FolderRead(std::shared_ptr<FolderGrant> grant)
    : spec_{.source = ToolSource::built_in(),
            .name = "folder_read",
            .title = "Read a file from the picked folder",
            .description = "Reads one text file (notes, markdown, csv, json, code and the like) from the folder the "
                           "person picked for this chat. The path is relative to that folder. Long files come back "
                           "in parts: pass offset to continue where the last part stopped.",
            .platforms = desktop_platforms,
            .parameters = json::Value{{"type", "object"},
                                      {"properties",
                                       {{"path",
                                         {{"type", "string"},
                                          {"description", "The file, relative to the picked folder, such as \"notes/ideas.md\"."},
                                          {"maxLength", 512}}},
                                        {"offset",
                                         {{"type", "integer"},
                                          {"description", "The character to start from; 0 or left out for the start."}}}}},
                                      {"required", {"path"}},
                                      {"additionalProperties", false}},
            .effect = Effect::read},
      grant_(std::move(grant)) {}

std::string FolderRead::describe(const json::Value& arguments) const {
    return fmt::format("Read {}/{}", folder_label(grant_), string_argument(arguments, "path").value_or(""));
}

RunResult FolderRead::run(const CallContext&, const json::Value& arguments) const {
    auto root = grant_->root();
    if (!root) return folder_failure(no_folder_text);
    auto path = string_argument(arguments, "path");
    if (!path || path->empty()) return folder_failure("a file path is needed");
    std::uint64_t offset = 0;
    if (auto it = arguments.find("offset"); it != arguments.end() && !it->is_null()) {
        if (it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
            offset = it->get<std::uint64_t>();
        else return folder_failure("offset must be a whole number, 0 or more");
    }
    auto file = confine(*root, *path);
    if (!file) return std::unexpected(file.error());
    if (grant_->is_protected(*file)) return folder_failure(outside_text);
    // Opened down the resolved path from the picked folder through no link at
    // any part, and judged and sized by what was opened: a name swapped since
    // confine (for a link out, a FIFO, a larger file) is never what is read.
    if (*file == *root) return folder_failure("that is a folder, not a file; use folder_list");
    auto opened = open_regular_file_under(*root, file->lexically_relative(*root));
    if (!opened) {
        const NotRegularKind kind = opened.error().kind;
        if (kind == NotRegularKind::missing) return folder_failure("no such file or folder");
        if (kind == NotRegularKind::link || !is_not_a_file(kind)) return folder_failure("the file cannot be read");
        return folder_failure("that is a folder, not a file; use folder_list");
    }
    if (!is_text_file_name(file->filename().string())) return folder_failure("only text files can be read");
    constexpr std::string_view too_large_text = "the file is larger than 1 MB, too large to read";
    if (opened->size() > max_read_bytes) return folder_failure(too_large_text);
    auto read = read_opened_file(*opened, max_read_bytes);
    if (!read) {
        if (read.error().kind == NotRegularKind::too_large) return folder_failure(too_large_text);
        return folder_failure("the file cannot be read");
    }
    std::string bytes(read->bytes.begin(), read->bytes.end());
    if (bytes.find('\0') != std::string::npos) return folder_failure("only text files can be read");
    if (!utf8::is_valid(bytes)) return folder_failure("the file is not UTF-8 text");
    const std::size_t total = utf8::char_count(bytes);
    if (offset > total) return folder_failure("offset is past the end of the file");
    std::string_view rest(bytes);
    rest.remove_prefix(utf8::first_chars(rest, offset).size());
    std::string part(utf8::first_chars(rest, max_read_chars));
    const std::size_t end = offset + utf8::char_count(part);
    if (end < total) part += fmt::format("\n[Characters {} to {} of {}. Read on with offset {}.]", offset, end, total, end);
    return ToolOutput{.text = std::move(part), .summary = fmt::format("read {} ({} characters)", *path, total)};
}

std::pair<ToolPtr, ToolPtr> folder_tools(std::shared_ptr<FolderGrant> grant) {
    return {std::make_shared<FolderList>(grant), std::make_shared<FolderRead>(grant)};
}

}  // namespace tolvar::tools
