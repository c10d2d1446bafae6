#include "commands/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "app_log.h"
#include "durable_file.h"
#include "startup/state.h"
#include "tools/folder_grant.h"
#include "utf8.h"

namespace tolvar::commands::logs {

namespace {

namespace fs = std::filesystem;
using ipc::Invocation;
using ipc::Outcome;

constexpr std::string_view not_full_path = "the place is not a full path";
constexpr std::string_view parent_segments = "the place cannot contain parent folder segments";
constexpr std::string_view name_missing = "the file name is missing";
constexpr std::string_view not_txt = "the file is not a .txt file";
constexpr std::string_view not_exportable = "the file type is not supported for export";

std::unexpected<ipc::CommandFailure> refuse(std::string_view key, std::string reason) {
    return std::unexpected(ipc::CommandFailure(CoreError::invalid_setting(key, reason)));
}

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The first three rules, shared by both commands.
std::expected<fs::path, std::string> plain_target(std::string_view chosen) {
    if (chosen.empty() || chosen.front() != '/') return std::unexpected(std::string(not_full_path));
    fs::path path{std::string(chosen)};
    for (const auto& part : path)
        if (part == "..") return std::unexpected(std::string(parent_segments));
    const std::string name = path.filename().string();
    if (name.empty() || name == ".") return std::unexpected(std::string(name_missing));
    return path;
}

// The text after the name's last "."; a name whose only "." leads has none.
std::optional<std::string> extension(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::string ascii_lower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::optional<fs::path> real_folder(const fs::path& folder) {
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return std::nullopt;
    auto real = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    return real;
}

fs::path real_or_given(const fs::path& data_dir) {
    std::error_code ec;
    auto real = fs::canonical(data_dir, ec);
    return ec ? data_dir : real;
}

bool inside_data(const fs::path& real_parent, const fs::path& data_dir) {
    return tools::path_within(real_parent, real_or_given(data_dir));
}

bool is_link(const fs::path& target) {
    struct stat st{};
    return ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The real path of an open folder, as the kernel knows it.
std::optional<fs::path> path_of(int fd) {
    std::error_code ec;
    auto real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    if (ec) return std::nullopt;
    return real;
}

std::vector<std::uint8_t> log_file_bytes(const std::vector<std::string>& extra, const std::vector<std::string>& lines) {
    std::vector<std::uint8_t> out;
    auto add = [&](const std::string& line) {
        out.insert(out.end(), line.begin(), line.end());
        out.push_back('\n');
    };
    for (std::size_t i = 0; i < extra.size() && i < max_extra_lines; ++i) add(clean_extra_line(extra[i]));
    for (const auto& line : lines) add(line);
    return out;
}

Outcome logs_list(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto lines = app_log::read_lines(startup->data_dir() / "logs");
    if (!lines) return refuse("logs", "The log could not be read: " + lines.error().message());
    json::Value list = json::Value::array();
    for (auto& line : *lines) list.push_back(std::move(line));
    return json::Value{{"lines", std::move(list)}};
}

Outcome logs_save(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto destination = TRY(in.arg<std::string>("destination"));
    auto extra = TRY(in.optional_arg<std::vector<std::string>>("extraLines")).value_or(std::vector<std::string>{});
    const fs::path data_dir = startup->data_dir();
    auto lines = app_log::read_lines(data_dir / "logs");
    if (!lines) return refuse("logs", "The log could not be read: " + lines.error().message());
    auto checked = check_log_destination(data_dir, destination);
    if (!checked) return refuse("logs", "The log could not be saved: " + checked.error());
    auto bytes = log_file_bytes(extra, *lines);
    if (auto saved = save_in_folder(data_dir, *checked, bytes, 0600); !saved)
        return refuse("logs", "The log could not be saved: " + saved.error());
    return json::Value(nullptr);
}

Outcome doc_export_save(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto destination = TRY(in.arg<std::string>("destination"));
    auto bytes = TRY(in.arg<ipc::ByteArray>("bytes"));
    const fs::path data_dir = startup->data_dir();
    auto saved = in.run_blocking([data_dir, destination = std::move(destination), bytes = std::move(bytes.data)] {
        return save_document(data_dir, destination, bytes);
    });
    if (!saved) return refuse("doc_export", "saving the file ended unexpectedly");
    if (!*saved) return refuse("doc_export", saved->error());
    return json::Value(**saved);
}

}  // namespace

std::string clean_extra_line(std::string_view line) {
    const std::string valid = utf8::lossy(line);
    std::string out;
    std::size_t kept = 0;
    std::size_t at = 0;
    while (at < valid.size() && kept < max_extra_line_chars) {
        const std::size_t start = at;
        char32_t c = utf8::next(valid, at);
        if (c == '\t' || c == '\n' || c == '\r') {
            out += ' ';
        } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            continue;
        } else {
            out.append(valid, start, at - start);
        }
        ++kept;
    }
    return out;
}

Checked check_log_destination(const fs::path& data_dir, std::string_view chosen) {
    auto path = plain_target(chosen);
    if (!path) return std::unexpected(path.error());
    const std::string name = path->filename().string();
    if (extension(name) != "txt") return std::unexpected(std::string(not_txt));
    if (tools::path_within(path->lexically_normal(), data_dir.lexically_normal()))
        return std::unexpected(std::string(inside_own));
    auto parent = real_folder(path->parent_path());
    if (!parent) return std::unexpected(std::string(no_folder));
    if (inside_data(*parent, data_dir)) return std::unexpected(std::string(inside_own));
    if (is_link(*parent / name)) return std::unexpected(std::string(through_link));
    return Destination{*parent, name};
}

Checked check_doc_export_destination(const fs::path& data_dir, std::string_view chosen) {
    auto path = plain_target(chosen);
    if (!path) return std::unexpected(path.error());
    const std::string name = path->filename().string();
    auto ext = extension(name);
    static const std::array<std::string_view, 4> allowed = {"md", "txt", "html", "pdf"};
    if (!ext || std::find(allowed.begin(), allowed.end(), ascii_lower(*ext)) == allowed.end())
        return std::unexpected(std::string(not_exportable));
    auto parent = real_folder(path->parent_path());
    if (!parent) return std::unexpected(std::string(no_folder));
    if (inside_data(*parent, data_dir) || tools::path_within(path->lexically_normal(), data_dir.lexically_normal()))
        return std::unexpected(std::string(inside_own));
    if (is_link(*parent / name)) return std::unexpected(std::string(through_link));
    return Destination{*parent, name};
}

std::expected<void, std::string> save_in_folder(const fs::path& data_dir, const Destination& destination,
                                                std::span<const std::uint8_t> bytes, unsigned mode) {
    Fd folder(::open(destination.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return std::unexpected(std::string(no_folder));
    // The checks again, on the folder actually opened: a folder swapped for
    // a link since the first check is caught here.
    auto opened = path_of(folder.get());
    if (!opened || inside_data(*opened, data_dir)) return std::unexpected(std::string(inside_own));
    struct stat st{};
    if (::fstatat(folder.get(), destination.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(std::string(through_link));

    if (auto placed = durable_file::place_in(folder.get(), destination.name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode); !placed)
        return std::unexpected(system_error_text(placed.error().code.value()));
    return {};
}

std::expected<std::string, std::string> save_document(const fs::path& data_dir, std::string_view chosen,
                                                      std::span<const std::uint8_t> bytes) {
    if (bytes.size() > max_document_bytes) return std::unexpected(std::string("the file is too large to save"));
    auto checked = check_doc_export_destination(data_dir, chosen);
    if (!checked) return std::unexpected(checked.error());
    if (auto saved = save_in_folder(data_dir, *checked, bytes, 0666); !saved) {
        // The folder checks ran again on the open folder; their sentences stand as they are.
        if (saved.error() == inside_own || saved.error() == through_link || saved.error() == no_folder)
            return std::unexpected(saved.error());
        return std::unexpected("could not write the file: " + saved.error());
    }
    return utf8::lossy(checked->target().native());
}

void register_log_commands(ipc::BodyRegistry& registry) {
    registry.add("logs_list", logs_list);
    registry.add("logs_save", logs_save);
    registry.add("doc_export_save", doc_export_save,
                 ipc::CommandFailure(CoreError::invalid_setting("doc_export", "saving the file ended unexpectedly")));
}

}  // namespace tolvar::commands::logs
