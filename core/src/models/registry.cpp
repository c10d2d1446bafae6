#include "models/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <cstdio>
#include <sstream>

#include <fmt/format.h>

#include "app_log.h"
#include "durable_file.h"
#include "failure_injection.h"
#include "own_folder.h"
#include "gguf_magic.h"
#include "inference/verification.h"
#include "models/catalogue_pins.h"
#include "models/display_name.h"
#include "models/projector_verdict.h"
#include "models/service/clock.h"
#include "regular_file.h"
#include "utf8.h"

namespace tolvar::models {

namespace fs = std::filesystem;

namespace {

ModelError io_error(const std::error_code& ec) { return ModelError{ModelError::Kind::Io, ec.message()}; }
ModelError io_error(std::string text) { return ModelError{ModelError::Kind::Io, std::move(text)}; }
ModelError not_one_set() { return ModelError{ModelError::Kind::NotOneSet}; }

// A record, label or cache beside the models: a few kilobytes. Anything may
// sit at their names, so only a small regular file is read, never a FIFO.
constexpr std::uint64_t side_file_limit = 1 << 20;

// A file beside the models, `path` inside dirs.root, read through no link
// at models, at its folder or at its own name: as it is written.
std::expected<FileBytes, NotRegular> read_side_file(const ModelDirs& dirs, const fs::path& path) {
    return read_regular_file_under(dirs.root, path.lexically_relative(dirs.root), side_file_limit);
}

std::optional<std::string> read_text(const ModelDirs& dirs, const fs::path& path) {
    auto file = read_side_file(dirs, path);
    if (!file) return std::nullopt;
    return std::string(file->bytes.begin(), file->bytes.end());
}

void log_unlisted(const std::string& id, const std::string& why) {
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        std::lock_guard lock(mutex);
        if (!said.insert(id + "\n" + why).second) return;
    }
    app_log::write(app_log::Category::Build, fmt::format("model {} is left out of the list: {}", id, why));
}

// Something sits at the record's name, whatever it is.
bool record_present(const fs::path& folder, std::string_view id) {
    std::error_code ec;
    return fs::symlink_status(record_path(folder, id), ec).type() != fs::file_type::not_found && !ec;
}

// A model's own file, as the engine opens it: never through a link at its name.
std::optional<std::uint64_t> file_size_here(const fs::path& path) {
    auto file = open_regular_file(path, std::nullopt, LastLink::refuse);
    if (!file) return std::nullopt;
    return file->size();
}

// `path` lies in the models folders: opened through no link at any part or
// at its name, so a projector linked in from elsewhere is none.
bool begins_with_gguf(const ModelDirs& dirs, const fs::path& path) {
    auto file = open_regular_file_under(dirs.root, path.lexically_relative(dirs.root));
    return file && read_gguf_magic(*file) == GgufMagic::present;
}

std::uint64_t now_secs() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string decimal(unsigned __int128 value) {
    if (value == 0) return "0";
    std::string out;
    while (value > 0) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return out;
}

std::string temporary_name(std::string_view kind) {
    return fmt::format("{}-{}-{}", kind, ::getpid(), decimal(service::now_unix_nanos()));
}

// Copies the picked file, opened as the person named it, into a new file
// `name` of the open folder (made there, never over or through anything
// already at the name), flushes it and answers its digest, read back through
// the descriptor that wrote it: whatever is put at the name afterwards is
// never what the model is known by. A failed copy is removed.
ModelResult<std::string> copy_into(const fs::path& picked, int folder, const std::string& name) {
    auto source = open_regular_file(picked);
    if (!source) return std::unexpected(io_error(describe(source.error())));
    auto made = durable_file::create_new(name, 0644, folder);
    if (!made) return std::unexpected(io_error(made.error()));
    const int fd = *made;
    std::error_code failed;
    std::string buffer(1 << 20, '\0');
    for (;;) {
        const ssize_t n = ::read(source->fd(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = std::error_code(errno, std::generic_category());
        if (n <= 0) break;
        if ((failed = durable_file::write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n))))) break;
    }
    if (!failed && ::fsync(fd) != 0) failed = std::error_code(errno, std::generic_category());
    auto digest = failed ? inference::engine::IoResult<inference::engine::HashedFile>(
                               std::unexpected(inference::engine::IoError::from_errno(failed.value())))
                         : inference::engine::hash_opened_file(fd);
    ::close(fd);
    // Past this point only the name is left; a test may put something else there.
    if (digest) failure_injection::gate_at("models::import::copied");
    if (digest) return std::move(digest->sha256);
    ::unlinkat(folder, name.c_str(), 0);
    return std::unexpected(failed ? io_error(failed) : io_error(digest.error().text));
}

// Placed in its folder opened from the data folder's descriptor, refusing a
// link at models, at the folder or at any part between.
ModelResult<> write_replacing(const ModelDirs& dirs, const fs::path& path, const std::string& bytes) {
    auto folder = own_folder::open_path(dirs.root, path.parent_path().lexically_relative(dirs.root));
    if (!folder) return std::unexpected(io_error(folder.error()));
    if (auto written = durable_file::replace(path.filename(), bytes, {.mode = 0666, .folder = folder->fd()}); !written) {
        if (written.error().step == durable_file::Failure::Step::write)
            return std::unexpected(io_error(fmt::format("could not write {}.tmp", path.filename().string())));
        return std::unexpected(io_error(written.error().code));
    }
    return {};
}

std::string trimmed(std::string_view text) { return std::string(utf8::is_valid(text) ? utf8::trim(text) : text); }

struct PartName {
    std::uint32_t index;
    std::uint32_t count;
    std::string prefix;
};

std::optional<PartName> part_name(std::string_view file_name) {
    const auto part = split::parse(file_name);
    const auto prefix = split::prefix(file_name);
    if (!part || !prefix) return std::nullopt;
    return PartName{part->first, part->second, *prefix};
}

std::optional<std::string> utf8_file_name(const fs::path& path) {
    std::string name = path.filename().string();
    if (!utf8::is_valid(name)) return std::nullopt;
    return name;
}

// The part numbers of 1..count that the sorted indices lack; fails when an index repeats.
ModelResult<> complete_set(const std::vector<std::pair<std::uint32_t, fs::path>>& sorted, std::uint32_t count) {
    bool exact = sorted.size() == count;
    for (std::size_t i = 0; exact && i < sorted.size(); ++i) exact = sorted[i].first == i + 1;
    if (exact) return {};
    ModelError error{ModelError::Kind::MissingParts};
    error.total = count;
    for (std::uint32_t n = 1; n <= count; ++n) {
        const bool present = std::any_of(sorted.begin(), sorted.end(), [&](const auto& p) { return p.first == n; });
        if (!present) error.missing.push_back(n);
    }
    return std::unexpected(error);
}

// A picked file's summary and its tensor count, or why it is no model.
struct Picked {
    GgufInfo info;
    std::uint64_t tensors = 0;
    bool embedding = false;
};

// A projector ("clip") turns pictures into a model's input; it is fetched
// with the model it belongs to and never chats by itself.
bool is_projector(const GgufMetadata& metadata) {
    const auto* arch = metadata.find("general.architecture");
    const auto* text = arch ? std::get_if<GgufText>(arch) : nullptr;
    return text && text->value == "clip";
}

ModelError projector_part() {
    return ModelError{ModelError::Kind::Invalid,
                      "this is a picture part that comes with a model's download, not a chat model"};
}

ModelResult<Picked> read_picked(const fs::path& path) {
    auto metadata = read_gguf_metadata(path);
    if (!metadata) return std::unexpected(ModelError{ModelError::Kind::NotGguf, metadata.error().text});
    if (is_projector(*metadata)) return std::unexpected(projector_part());
    auto info = GgufInfo::from_metadata(*metadata);
    if (!info) return std::unexpected(ModelError{ModelError::Kind::NotGguf, info.error().text});
    return Picked{std::move(*info), metadata->tensor_count, is_embedding_model(*metadata)};
}

// The library holds models to chat with; a search model taken in would sit
// among them and fail every chat started on it.
ModelError not_chat() { return ModelError{ModelError::Kind::Invalid, "this is an embedding model for search, not a chat model"}; }

// A header without weights is not a model the engine can load; a split set
// may keep its first part for the header alone.
ModelError no_tensors() { return ModelError{ModelError::Kind::NotGguf, "it holds no tensors, so there is no model to load"}; }

}  // namespace

ModelDirs ModelDirs::under(const fs::path& base) { return {base, base / "models" / "incoming", base / "models" / "active"}; }
fs::path ModelDirs::model_path(std::string_view id) const { return active / (std::string(id) + ".gguf"); }
fs::path ModelDirs::mmproj_path(std::string_view id) const { return active / (std::string(id) + ".mmproj.gguf"); }
fs::path ModelDirs::part_path(std::string_view id) const { return incoming / (std::string(id) + ".part"); }

std::expected<durable_file::Folder, std::error_code> ModelDirs::folder_of(const fs::path& path) const {
    return own_folder::open_path(root, path.parent_path().lexically_relative(root));
}

void ModelDirs::remove(const fs::path& path) const {
    if (auto folder = folder_of(path)) ::unlinkat(folder->fd(), path.filename().c_str(), 0);
}

std::expected<std::uint64_t, std::error_code> ModelDirs::move(const fs::path& from, const fs::path& to) const {
    // A file in the models folders is taken through no link at any part or
    // at its name; one handed in from elsewhere (a staged copy) as named.
    const fs::path rel = from.parent_path().lexically_relative(root);
    const bool ours = !rel.empty() && rel != "." && *rel.begin() != "..";
    auto source = ours ? folder_of(from) : durable_file::Folder::open(from.parent_path());
    if (!source) return std::unexpected(source.error());
    auto target = folder_of(to);
    if (!target) return std::unexpected(target.error());
    struct stat st {};
    if (::fstatat(source->fd(), from.filename().c_str(), &st, ours ? AT_SYMLINK_NOFOLLOW : 0) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_supported));
    failure_injection::gate_at("models::move::checked");
    if (::renameat(source->fd(), from.filename().c_str(), target->fd(), to.filename().c_str()) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    // The name may have been given something else between the look and the
    // move: what landed must be the file that was looked at, or it goes.
    struct stat moved {};
    if (::fstatat(target->fd(), to.filename().c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
        moved.st_dev != st.st_dev || moved.st_ino != st.st_ino) {
        ::unlinkat(target->fd(), to.filename().c_str(), 0);
        return std::unexpected(std::make_error_code(std::errc::not_supported));
    }
    if (auto flushed = durable_file::sync_folder(target->fd())) return std::unexpected(flushed);
    return static_cast<std::uint64_t>(st.st_size);
}
fs::path record_path(const fs::path& folder, std::string_view id) { return folder / (std::string(id) + ".json"); }

std::string_view json_name(ModelSource source) {
    switch (source) {
        case ModelSource::catalogue: return "catalogue";
        case ModelSource::imported: return "imported";
        case ModelSource::hub: return "hub";
        case ModelSource::system: return "system";
    }
    return "catalogue";
}

std::string_view json_name(UnusableReason reason) {
    switch (reason) {
        case UnusableReason::damaged_record: return "damaged_record";
        case UnusableReason::file_changed: return "file_changed";
        case UnusableReason::too_large: return "too_large";
        case UnusableReason::not_catalogue_file: return "not_catalogue_file";
    }
    return "damaged_record";
}

json::Value to_json(const UnusableModel& m) {
    json::Value v = json::Value::object();
    v["id"] = m.id;
    v["reason"] = json_name(m.reason);
    v["detail"] = m.detail;
    return v;
}

json::Value to_json(const InstalledModel& m) {
    json::Value v = json::Value::object();
    v["id"] = m.id;
    v["name"] = m.name;
    v["source"] = json_name(m.source);
    v["sha256"] = m.sha256;
    v["size_bytes"] = m.size_bytes;
    v["installed_at_secs"] = m.installed_at_secs;
    v["gguf"] = to_json(m.gguf);
    if (m.file) v["file"] = *m.file;
    v["parts"] = json::Value::array();
    for (const auto& p : m.parts) {
        json::Value part = json::Value::object();
        part["filename"] = p.filename;
        part["sha256"] = p.sha256;
        part["size_bytes"] = p.size_bytes;
        if (p.file) part["file"] = *p.file;
        v["parts"].push_back(std::move(part));
    }
    return v;
}

json::Parsed<InstalledModel> read_installed_model(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct InstalledModel"));
    InstalledModel m;
    m.id = TRY(json::required_string(v, "id"));
    m.name = TRY(json::required_string(v, "name"));
    static constexpr std::string_view sources[] = {"catalogue", "imported", "hub", "system"};
    const std::string source = TRY(json::required_string(v, "source"));
    const auto found = std::find(std::begin(sources), std::end(sources), source);
    if (found == std::end(sources)) return std::unexpected(json::unknown_variant(source, sources));
    m.source = static_cast<ModelSource>(found - std::begin(sources));
    m.sha256 = TRY(json::required_string(v, "sha256"));
    m.size_bytes = TRY(json::required_u64(v, "size_bytes"));
    m.installed_at_secs = TRY(json::required_u64(v, "installed_at_secs"));
    m.gguf = TRY(read_gguf_info_json(*TRY(json::required_member(v, "gguf"))));
    if (auto file = v.find("file"); file != v.end()) {
        if (!file->is_string()) return std::unexpected(json::invalid_type(*file, "a string"));
        m.file = file->get<std::string>();
    }
    if (auto parts = v.find("parts"); parts != v.end()) {
        if (!parts->is_array()) return std::unexpected(json::invalid_type(*parts, "a sequence"));
        for (const auto& p : *parts) {
            if (!p.is_object()) return std::unexpected(json::invalid_type(p, "struct InstalledPart"));
            InstalledPart part{TRY(json::required_string(p, "filename")), TRY(json::required_string(p, "sha256")),
                               TRY(json::required_u64(p, "size_bytes")), std::nullopt};
            if (auto file = p.find("file"); file != p.end()) {
                if (!file->is_string()) return std::unexpected(json::invalid_type(*file, "a string"));
                part.file = file->get<std::string>();
            }
            m.parts.push_back(std::move(part));
        }
    }
    return m;
}

std::string ModelError::message() const {
    switch (kind) {
        case Kind::NotFound: return "no such model";
        case Kind::NotGguf: return fmt::format("not a usable GGUF file: {}", detail);
        case Kind::Invalid: return detail;
        case Kind::NoSpace: return fmt::format("not enough free disk space ({} bytes available, {} needed)", available, needed);
        case Kind::NoSpaceNeed: return fmt::format("not enough free disk space (need {} bytes)", needed);
        case Kind::NotOneSet: return "these files are not one split model";
        case Kind::MissingParts: {
            std::string list;
            for (std::size_t i = 0; i < missing.size(); ++i) list += fmt::format("{}part {}", i ? ", " : "", missing[i]);
            return fmt::format("this split model has {} parts and {} are missing: {}", total, missing.size(), list);
        }
        case Kind::Io: return fmt::format("file error: {}", detail);
    }
    return detail;
}

CoreError ModelError::to_core_error() const { return CoreError(errors::ModelOperation{message()}); }

namespace registry {

bool is_safe_part_name(std::string_view name) {
    // A NUL would cut the path the name is joined into at another file.
    if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos || name.size() < 5) {
        return false;
    }
    std::string ending(name.substr(name.size() - 5));
    for (char& c : ending)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ending == ".gguf";
}

bool is_valid_model_id(std::string_view id) {
    if (id.empty() || id.front() == '.') return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

std::uint64_t space_needed(std::uint64_t size) {
    const std::uint64_t margin = std::max<std::uint64_t>(size / 10, 536'870'912ull);
    return size > UINT64_MAX - margin ? UINT64_MAX : size + margin;
}

}  // namespace registry

std::optional<InstalledModel> ModelRegistry::read_record(std::string_view id) const {
    auto model = read_record_or_why(id);
    if (!model) return std::nullopt;
    return std::move(*model);
}

std::expected<InstalledModel, UnusableModel> ModelRegistry::read_record_or_why(std::string_view id) const {
    auto why = [&](UnusableReason reason, std::string detail) {
        return std::unexpected(UnusableModel{std::string(id), reason, std::move(detail)});
    };
    using enum UnusableReason;
    if (!registry::is_valid_model_id(id)) return why(damaged_record, "its name is not a model's");
    auto file = read_side_file(dirs_, record_path(dirs_.active, id));
    if (!file) {
        if (file.error().kind == NotRegularKind::too_large)
            return why(too_large, fmt::format("its record is larger than the {} bytes a record can hold", side_file_limit));
        return why(damaged_record, fmt::format("its record is {}", describe(file.error())));
    }
    const std::string text(file->bytes.begin(), file->bytes.end());
    auto doc = json::parse(text);
    if (!doc) return why(damaged_record, "its record is damaged");
    auto model = read_installed_model(*doc);
    if (!model || model->id != id) return why(damaged_record, "its record is damaged");
    auto changed = [&](std::string_view name, std::optional<std::uint64_t> size, std::uint64_t recorded) {
        if (!size) return why(file_changed, fmt::format("its file {} is missing or is no file", name));
        return why(file_changed, fmt::format("its file {} is {} bytes, not the {} recorded when it was brought in", name,
                                             *size, recorded));
    };
    if (!model->parts.empty()) {
        for (const auto& part : model->parts)
            if (!registry::is_safe_part_name(part.filename)) return why(damaged_record, "its record is damaged");
        if (auto resolved = resolve_part_links(*model); !resolved) return std::unexpected(resolved.error());
        std::uint64_t sum = 0;
        for (const auto& part : model->parts) {
            const fs::path path = part.file ? fs::path(*part.file) : dirs_.active / std::string(id) / part.filename;
            const auto size = file_size_here(path);
            if (!size || *size != part.size_bytes) return changed(part.filename, size, part.size_bytes);
            sum += *size;
        }
        if (sum != model->size_bytes) return why(damaged_record, "its record is damaged");
    } else {
        if (auto resolved = resolve_link(*model); !resolved) return std::unexpected(resolved.error());
        const auto path = model->file ? fs::path(*model->file) : dirs_.model_path(id);
        const auto size = file_size_here(path);
        if (!size || *size != model->size_bytes) return changed(path.filename().string(), size, model->size_bytes);
    }
    // A catalogue model whose digest is not the pinned one is not the model the row names.
    if (model->source == ModelSource::catalogue) {
        if (const ModelRow* pinned = catalogue_pins::pinned_row(id); pinned && pinned->sha256 && *pinned->sha256 != model->sha256) {
            return why(not_catalogue_file, "its file is not the one the catalogue names");
        }
    }
    return std::move(*model);
}

std::optional<InstalledModel> ModelRegistry::get(std::string_view id) const {
    auto model = read_record(id);
    if (!model) return std::nullopt;
    // A name read from a file is shown as it reads, never reordered or broken
    // by the characters in it.
    if (auto l = label(id)) model->name = *l;
    else if (model->source == ModelSource::hub) model->name = display_name(model->name);
    model->name = utf8::shown(model->name);
    return model;
}

std::vector<std::string> ModelRegistry::record_ids() const {
    std::vector<std::string> ids;
    std::error_code ec;
    fs::directory_iterator it(dirs_.active, ec);
    if (ec) return ids;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!utf8::is_valid(name) || name.size() < 5 || !name.ends_with(".json")) continue;
        std::string id = name.substr(0, name.size() - 5);
        if (registry::is_valid_model_id(id)) ids.push_back(std::move(id));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<InstalledModel> ModelRegistry::list() const {
    std::vector<InstalledModel> out;
    for (const auto& id : record_ids()) {
        if (auto model = get(id)) {
            out.push_back(std::move(*model));
            continue;
        }
        // Never silent: a record that gives no model is named in the log,
        // once per reason, however often the list is read.
        if (auto why = read_record_or_why(id); !why) log_unlisted(id, why.error().detail);
    }
    return out;
}

std::vector<UnusableModel> ModelRegistry::unusable() const {
    std::vector<UnusableModel> out;
    for (const auto& id : record_ids())
        if (auto why = why_unusable(id)) out.push_back(std::move(*why));
    return out;
}

std::optional<UnusableModel> ModelRegistry::why_unusable(std::string_view id) const {
    if (!registry::is_valid_model_id(id)) return std::nullopt;
    auto model = read_record_or_why(id);
    // A record removed since the folder was read is no model at all.
    if (model || !record_present(dirs_.active, id)) return std::nullopt;
    return std::move(model).error();
}

std::optional<fs::path> ModelRegistry::model_path(std::string_view id) const {
    const auto model = read_record(id);
    if (!model) return std::nullopt;
    if (!model->parts.empty()) {
        const auto& first = model->parts.front();
        return first.file ? fs::path(*first.file) : dirs_.active / std::string(id) / first.filename;
    }
    if (model->file) return fs::path(*model->file);
    return dirs_.model_path(id);
}

std::vector<fs::path> ModelRegistry::further_parts(std::string_view id) const {
    std::vector<fs::path> out;
    const auto model = read_record(id);
    if (!model) return out;
    for (std::size_t i = 1; i < model->parts.size(); ++i) {
        const auto& part = model->parts[i];
        out.push_back(part.file ? fs::path(*part.file) : dirs_.active / std::string(id) / part.filename);
    }
    return out;
}

// A projector the engine refused is no projector: the model reads as not seeing.
bool ModelRegistry::has_projector(std::string_view id) const {
    const auto path = dirs_.mmproj_path(id);
    return begins_with_gguf(dirs_, path) && !projector_verdict::refused(dirs_.root, path);
}

std::optional<NotRegularKind> ModelRegistry::projector_not_a_file(std::string_view id) const {
    if (!read_record(id)) return std::nullopt;
    // Judged as the load reads it, never through a link: one at the name is
    // named as a link, whatever it leads to (a projector or /dev/zero).
    struct stat st {};
    if (::lstat(dirs_.mmproj_path(id).c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
    return S_ISLNK(st.st_mode) ? NotRegularKind::link : kind_of_mode(st.st_mode);
}

std::optional<std::string> ModelRegistry::projector_refusal(std::string_view id) const {
    if (!read_record(id)) return std::nullopt;
    const auto path = dirs_.mmproj_path(id);
    if (!begins_with_gguf(dirs_, path)) return std::nullopt;
    const auto verdict = projector_verdict::read(dirs_.root, path);
    if (!verdict || verdict->sees) return std::nullopt;
    return verdict->reason;
}

std::optional<fs::path> ModelRegistry::mmproj_path(std::string_view id) const {
    if (!read_record(id) || !has_projector(id)) return std::nullopt;
    return dirs_.mmproj_path(id);
}

void ModelRegistry::detect_and_cache(std::string_view id, const fs::path& model_file) const {
    const bool projector = has_projector(id);
    auto detected = read_gguf_capabilities(model_file, projector);
    if (!detected) return;
    detected->vision = projector;
    // Only a cache: every failure here is ignored.
    (void)write_replacing(dirs_, dirs_.active / (std::string(id) + ".caps"), json::dump(to_json(*detected)));
}

std::optional<DetectedCapabilities> ModelRegistry::capabilities(std::string_view id) const {
    if (!registry::is_valid_model_id(id)) return std::nullopt;
    const bool projector = has_projector(id);
    const fs::path caps_path = dirs_.active / (std::string(id) + ".caps");
    if (const auto text = read_text(dirs_, caps_path)) {
        if (auto doc = json::parse(*text)) {
            if (auto caps = read_capabilities(*doc)) {
                // Pictures reach the model only through its projector: one that is
                // gone, refused or not a file at its name leaves it blind.
                if (projector != caps->vision) {
                    caps->vision = projector;
                    (void)write_replacing(dirs_, caps_path, json::dump(to_json(*caps)));
                }
                return *caps;
            }
        }
    }
    const auto path = model_path(id);
    if (!path) return std::nullopt;
    auto detected = read_gguf_capabilities(*path, projector);
    if (!detected) return std::nullopt;
    detected->vision = projector;
    (void)write_replacing(dirs_, caps_path, json::dump(to_json(*detected)));
    return *detected;
}

std::string ModelRegistry::shown_name(const InstalledModel& model) const { return label(model.id).value_or(model.name); }

std::optional<std::string> ModelRegistry::label(std::string_view id) const {
    if (!registry::is_valid_model_id(id)) return std::nullopt;
    const auto text = read_text(dirs_, dirs_.active / (std::string(id) + ".label"));
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    std::string label = utf8::shown(trimmed(*text));
    if (label.empty()) return std::nullopt;
    return label;
}

ModelResult<> ModelRegistry::set_label(std::string_view id, const std::optional<std::string>& label) const {
    if (!get(id)) return std::unexpected(ModelError{ModelError::Kind::NotFound});
    std::string text;
    if (label) {
        const ModelError invalid{ModelError::Kind::Invalid, "A name has 1 to 80 characters and no line breaks."};
        if (!utf8::is_valid(*label)) return std::unexpected(invalid);
        text = trimmed(*label);
        if (utf8::char_count(text) > 80 || utf8::has_unshown(text)) return std::unexpected(invalid);
    }
    return write_replacing(dirs_, dirs_.active / (std::string(id) + ".label"), text);
}

ModelResult<> ModelRegistry::remove(std::string_view id) const {
    // A record that gives no model is removed as well: its files are then
    // whatever sits at the model's names, a single file and a parts folder.
    const auto model = get(id);
    if (!model && (!registry::is_valid_model_id(id) || !record_present(dirs_.active, id)))
        return std::unexpected(ModelError{ModelError::Kind::NotFound});
    std::error_code ec;
    fs::remove(record_path(dirs_.active, id), ec);
    if (ec) return std::unexpected(io_error(ec));
    std::error_code ignored;
    for (const char* suffix : {".mmproj.gguf", ".mmproj.gguf.verdict", ".label", ".caps"}) fs::remove(dirs_.active / (std::string(id) + suffix), ignored);
    const fs::path folder = dirs_.active / std::string(id);
    if (!model || !model->parts.empty()) {
        inference::engine::forget_digests_under(folder);
        fs::remove_all(folder, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_error(ec));
        if (model) return {};
    }
    const fs::path file = dirs_.model_path(id);
    fs::remove(file.string() + ".verified", ignored);
    inference::engine::forget_digest(file);
    // A model kept elsewhere is the person's own file: only the link to it goes.
    if (model && model->file) inference::engine::forget_digest(*model->file);
    fs::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_error(ec));
    return {};
}

// Made and opened folder by folder from the data folder's descriptor: a
// link at models, incoming or active is refused before anything goes in.
ModelResult<> ModelRegistry::make_folders() const {
    for (const auto& folder : {dirs_.incoming, dirs_.active})
        if (auto opened = own_folder::open_path(dirs_.root, folder.lexically_relative(dirs_.root)); !opened)
            return std::unexpected(io_error(opened.error()));
    return {};
}

namespace {

// What a link at `at` leads to, followed once, whole, to the file at its end
// when that file is `size` bytes; nothing when no link sits at `at` or the
// file there is of another size (which the size check names), or why the
// link gives no file.
std::expected<std::optional<std::string>, std::string> resolved_link(const fs::path& at, std::uint64_t size) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    std::error_code ec;
    const fs::path real = fs::canonical(at, ec);
    if (ec) return std::unexpected(fmt::format("its file {} is a link to nothing", at.filename().string()));
    // The record keeps the name as text, which holds UTF-8 alone.
    if (!utf8::is_valid(real.native()))
        return std::unexpected(
            fmt::format("its file {} is a link to a name that is not UTF-8", at.filename().string()));
    const auto found = file_size_here(real);
    if (!found) return std::unexpected(fmt::format("its file {} is a link to no file", at.filename().string()));
    if (*found != size) return std::nullopt;
    return real.string();
}

}  // namespace

std::expected<void, UnusableModel> ModelRegistry::resolve_link(InstalledModel& model) const {
    if (model.file) return {};
    auto real = resolved_link(dirs_.model_path(model.id), model.size_bytes);
    if (!real) return std::unexpected(UnusableModel{model.id, UnusableReason::file_changed, std::move(real).error()});
    if (!*real) return {};
    model.file = std::move(**real);
    // Kept when the record can be written; read again at the next look when not.
    if (auto written = write_record(model); written)
        app_log::write(app_log::Category::Build, fmt::format("model {} is kept where its link led", model.id));
    return {};
}

std::expected<void, UnusableModel> ModelRegistry::resolve_part_links(InstalledModel& model) const {
    bool found = false;
    for (auto& part : model.parts) {
        if (part.file) continue;
        auto real = resolved_link(dirs_.active / model.id / part.filename, part.size_bytes);
        if (!real)
            return std::unexpected(UnusableModel{model.id, UnusableReason::file_changed, std::move(real).error()});
        if (!*real) continue;
        part.file = std::move(**real);
        found = true;
    }
    if (found) {
        if (auto written = write_record(model); written)
            app_log::write(app_log::Category::Build, fmt::format("model {}'s parts are kept where their links led", model.id));
    }
    return {};
}

ModelResult<> ModelRegistry::write_record(const InstalledModel& model) const {
    return write_replacing(dirs_, record_path(dirs_.active, model.id),
                           to_json(model).dump(2, ' ', false, json::Value::error_handler_t::replace));
}

ModelResult<> ModelRegistry::check_space(std::uint64_t size, SpaceProbe& probe) const {
    const std::uint64_t needed = registry::space_needed(size);
    const auto available = probe.available_bytes(dirs_.incoming);
    if (!available) {
        ModelError error{ModelError::Kind::NoSpaceNeed};
        error.needed = needed;
        return std::unexpected(error);
    }
    if (*available < needed) {
        ModelError error{ModelError::Kind::NoSpace};
        error.available = *available;
        error.needed = needed;
        return std::unexpected(error);
    }
    return {};
}

// The model as the list shows it, so an install answers the name the list
// will read, never the file's own.
InstalledModel ModelRegistry::as_listed(InstalledModel installed) const {
    auto listed = get(installed.id);
    return listed ? std::move(*listed) : std::move(installed);
}

ModelResult<InstalledModel> ModelRegistry::install_file(std::string_view id, std::string_view name, ModelSource source,
                                                        const fs::path& file, std::string_view sha256,
                                                        const GgufInfo& gguf) const {
    TRY(make_folders());
    const fs::path target = dirs_.model_path(id);
    const auto size = dirs_.move(file, target);
    if (!size) return std::unexpected(io_error(size.error()));
    InstalledModel model{std::string(id), std::string(name), source, std::string(sha256), *size, now_secs(), gguf, {}};
    (void)inference::engine::stamp_verified(target, sha256);
    TRY(write_record(model));
    detect_and_cache(id, target);
    return as_listed(std::move(model));
}

ModelResult<InstalledModel> ModelRegistry::install_parts(std::string_view id, std::string_view name, ModelSource source,
                                                         const std::vector<VerifiedPart>& parts, const GgufInfo& gguf) const {
    TRY(make_folders());
    if (parts.empty()) return std::unexpected(not_one_set());
    // A part name becomes a path inside the model's folder: refuse before anything moves.
    for (const auto& part : parts) {
        if (!registry::is_safe_part_name(part.filename)) {
            return std::unexpected(ModelError{ModelError::Kind::Invalid, "a part of this model has an unsafe file name"});
        }
    }
    const fs::path folder = dirs_.active / std::string(id);
    InstalledModel model{std::string(id), std::string(name), source, parts.front().sha256, 0, 0, gguf, {}};
    for (const auto& part : parts) {
        // The model's folder is made by the move, through no link at any part.
        const fs::path target = folder / part.filename;
        const auto size = dirs_.move(part.path, target);
        if (!size) return std::unexpected(io_error(size.error()));
        (void)inference::engine::stamp_verified(target, part.sha256);
        model.parts.push_back({part.filename, part.sha256, *size});
        model.size_bytes += *size;
    }
    model.installed_at_secs = now_secs();
    TRY(write_record(model));
    detect_and_cache(id, folder / parts.front().filename);
    return as_listed(std::move(model));
}

ModelResult<InstalledModel> ModelRegistry::import_local(const fs::path& path, SpaceProbe& probe) const {
    if (const auto name = utf8_file_name(path); name && split::parse(*name)) {
        const auto picked = part_name(*name);
        if (!picked) return std::unexpected(not_one_set());
        std::vector<std::pair<std::uint32_t, fs::path>> siblings;
        std::error_code ec;
        const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string entry = it->path().filename().string();
            if (!utf8::is_valid(entry)) continue;
            const auto part = part_name(entry);
            if (part && part->prefix == picked->prefix && part->count == picked->count) {
                siblings.emplace_back(part->index, path.parent_path() / entry);
            }
        }
        std::stable_sort(siblings.begin(), siblings.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        TRY(complete_set(siblings, picked->count));
        std::vector<fs::path> paths;
        for (auto& [index, p] : siblings) paths.push_back(std::move(p));
        return import_local_set(paths, probe);
    }

    auto [info, tensors, embedding] = TRY(read_picked(path));
    if (tensors == 0) return std::unexpected(no_tensors());
    if (embedding) return std::unexpected(not_chat());
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(io_error(ec));
    TRY(make_folders());
    TRY(check_space(size, probe));
    const std::string stem = path.stem().string();
    const std::string fallback = utf8::is_valid(stem) ? stem : "model";

    const fs::path copy = dirs_.incoming / (temporary_name("import") + ".part");
    struct Cleanup { const ModelDirs& dirs; fs::path p; ~Cleanup() { dirs.remove(p); } } cleanup{dirs_, copy};
    std::string digest;
    {
        auto incoming = dirs_.folder_of(copy);
        if (!incoming) return std::unexpected(io_error(incoming.error()));
        digest = TRY(copy_into(path, incoming->fd(), copy.filename().string()));
    }
    const std::string id = "local-" + digest.substr(0, 12);
    if (auto existing = get(id)) return *existing;
    return install_file(id, info.name.value_or(fallback), ModelSource::imported, copy, digest, info);
}

ModelResult<InstalledModel> ModelRegistry::import_local_set(const std::vector<fs::path>& paths, SpaceProbe& probe) const {
    if (paths.empty()) return std::unexpected(not_one_set());
    // A model picked with its projector is no split set; the projector is named for what it is.
    for (const auto& path : paths)
        if (auto metadata = read_gguf_metadata(path); metadata && is_projector(*metadata))
            return std::unexpected(projector_part());
    std::vector<std::pair<std::uint32_t, fs::path>> pairs;
    std::optional<PartName> first;
    for (const auto& path : paths) {
        const auto part = part_name(utf8_file_name(path).value_or(""));
        if (!part) return std::unexpected(not_one_set());
        if (!first) first = part;
        else if (part->count != first->count || part->prefix != first->prefix) return std::unexpected(not_one_set());
        pairs.emplace_back(part->index, path);
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    TRY(complete_set(pairs, first->count));

    std::vector<GgufInfo> infos;
    std::uint64_t tensors = 0;
    bool embedding = false;
    for (const auto& [index, path] : pairs) {
        auto picked = TRY(read_picked(path));
        infos.push_back(std::move(picked.info));
        tensors += picked.tensors;
        embedding = embedding || picked.embedding;
    }
    if (tensors == 0) return std::unexpected(no_tensors());
    if (embedding) return std::unexpected(not_chat());
    std::uint64_t total = 0;
    for (const auto& [index, path] : pairs) {
        std::error_code ec;
        total += fs::file_size(path, ec);
        if (ec) return std::unexpected(io_error(ec));
    }
    TRY(make_folders());
    TRY(check_space(total, probe));

    const fs::path folder = dirs_.incoming / temporary_name("import-set");
    // Removed through incoming's descriptor, never through a link met on the way.
    struct Cleanup {
        const ModelDirs& dirs;
        fs::path p;
        ~Cleanup() {
            if (auto incoming = dirs.folder_of(p)) durable_file::remove_tree_in(incoming->fd(), p.filename().string());
        }
    } cleanup{dirs_, folder};
    auto copies = own_folder::open_path(dirs_.root, folder.lexically_relative(dirs_.root));
    if (!copies) return std::unexpected(io_error(copies.error()));
    std::vector<VerifiedPart> verified;
    for (const auto& [index, path] : pairs) {
        const auto name = utf8_file_name(path);
        if (!name) return std::unexpected(not_one_set());
        const fs::path copy = folder / *name;
        auto digest = TRY(copy_into(path, copies->fd(), *name));
        verified.push_back({*name, std::move(digest), copy});
    }
    const std::string id = "local-" + verified.front().sha256.substr(0, 12);
    if (auto existing = get(id)) return *existing;
    const std::string first_name = verified.front().filename;
    const std::string name = infos.front().name.value_or(split::prefix(first_name).value_or(first_name));
    return install_parts(id, name, ModelSource::imported, verified, infos.front());
}

}  // namespace tolvar::models
