// The installed-model registry: which local models are installed, read from
// the files of the models folder on every call.
//
// Rule: a model is installed exactly while its record "{id}.json" reads back
// whole and its files have the recorded sizes. Every file a reader looks at
// is written complete under a temporary name and renamed into place, and the
// record is renamed last on install and removed first on remove, so a reader
// sees a model whole or not at all. A record that does not give a model is
// still on the disk: it is listed apart, with why, and removed like a model.
// The registry keeps no state but paths.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "durable_file.h"
#include "json.h"
#include "models/capabilities.h"
#include "regular_file.h"
#include "models/gguf.h"
#include "startup/disk_space.h"

namespace tolvar::models {

using startup::disk_space::SpaceProbe;

struct ModelDirs {
    std::filesystem::path root;
    std::filesystem::path incoming;  // root/models/incoming
    std::filesystem::path active;    // root/models/active

    static ModelDirs under(const std::filesystem::path& base);
    std::filesystem::path model_path(std::string_view id) const;   // active/{id}.gguf
    std::filesystem::path mmproj_path(std::string_view id) const;  // active/{id}.mmproj.gguf
    std::filesystem::path part_path(std::string_view id) const;    // incoming/{id}.part

    // The folder of `path`, a file's path inside root, opened from the data
    // folder's descriptor refusing a link at any part (ENOTDIR at a link):
    // made when missing and opened afresh at each call, so a folder swapped
    // for a link since the last call is refused, never followed.
    std::expected<durable_file::Folder, std::error_code> folder_of(const std::filesystem::path& path) const;
    // Removes the file at `path` through its folder opened as above; nothing
    // is removed through a link, and a refused folder is left as it is.
    void remove(const std::filesystem::path& path) const;
    // Moves the regular file at `from` to `to`, inside root, between their
    // folders opened as above, and flushes `to`'s folder. A `from` in the
    // models folders is taken through no link (a link or anything else that
    // is no regular file there is not moved); one from outside them, a copy
    // staged elsewhere, as it is named. Answers the size of the file moved.
    std::expected<std::uint64_t, std::error_code> move(const std::filesystem::path& from, const std::filesystem::path& to) const;
};

std::filesystem::path record_path(const std::filesystem::path& folder, std::string_view id);

enum class ModelSource : std::uint8_t { catalogue, imported, hub, system };
std::string_view json_name(ModelSource source);

struct InstalledPart {
    std::string filename;
    std::string sha256;
    std::uint64_t size_bytes = 0;
    // The real file a link at the part's name led to, resolved once as the
    // model's own file is (InstalledModel::file).
    std::optional<std::string> file;
    friend bool operator==(const InstalledPart&, const InstalledPart&) = default;
};

struct InstalledModel {
    std::string id;
    std::string name;
    ModelSource source = ModelSource::catalogue;
    std::string sha256;
    std::uint64_t size_bytes = 0;
    std::uint64_t installed_at_secs = 0;
    GgufInfo gguf;
    std::vector<InstalledPart> parts;
    // The real file a link at the model's name led to, resolved once when the
    // registry first read it: a model kept elsewhere is opened there, never
    // through a link, so a link swapped in later is no model. Absent for a
    // model whose file lies at its name.
    std::optional<std::string> file;
    friend bool operator==(const InstalledModel&, const InstalledModel&) = default;
};

json::Value to_json(const InstalledModel& model);
json::Parsed<InstalledModel> read_installed_model(const json::Value& value);

// Why a record in the models folder gives no model the engine can use. The
// page words each reason in its own language; the detail is for the log.
enum class UnusableReason : std::uint8_t { damaged_record, file_changed, too_large, not_catalogue_file };
std::string_view json_name(UnusableReason reason);

struct UnusableModel {
    std::string id;
    UnusableReason reason = UnusableReason::damaged_record;
    std::string detail;
    friend bool operator==(const UnusableModel&, const UnusableModel&) = default;
};

json::Value to_json(const UnusableModel& model);

struct VerifiedPart {
    std::string filename;
    std::string sha256;
    std::filesystem::path path;
};

struct ModelError {
    enum class Kind : std::uint8_t { NotFound, NotGguf, Invalid, NoSpace, NoSpaceNeed, NotOneSet, MissingParts, Io };
    Kind kind = Kind::Io;
    std::string detail;                    // NotGguf, Invalid, Io
    std::uint64_t available = 0;           // NoSpace
    std::uint64_t needed = 0;              // NoSpace, NoSpaceNeed
    std::uint32_t total = 0;               // MissingParts
    std::vector<std::uint32_t> missing;    // MissingParts, ascending

    std::string message() const;
    // CoreError::ModelOperation with the message as its reason.
    CoreError to_core_error() const;
};

template <class T = void>
using ModelResult = std::expected<T, ModelError>;

namespace registry {
// Not empty, no leading ".", no "/" or "\", ends in ".gguf" in any case.
bool is_safe_part_name(std::string_view name);
// Not empty, no leading ".", only ASCII letters, digits, ".", "_" and "-".
bool is_valid_model_id(std::string_view id);
// The bytes an import of `size` needs free: size + max(size / 10, 512 MiB), saturating.
std::uint64_t space_needed(std::uint64_t size);
}  // namespace registry

class ModelRegistry {
public:
    explicit ModelRegistry(const std::filesystem::path& data_folder) : dirs_(ModelDirs::under(data_folder)) {}
    const ModelDirs& dirs() const { return dirs_; }

    std::optional<InstalledModel> get(std::string_view id) const;
    std::vector<InstalledModel> list() const;
    // The records list() leaves out, each with why, sorted by id: present
    // but unusable, and removable by remove() like any installed model.
    std::vector<UnusableModel> unusable() const;
    // Why the model of this id is present but unusable; nothing when it is
    // installed whole or nothing sits at its record's name.
    std::optional<UnusableModel> why_unusable(std::string_view id) const;
    // The model's file: its name in the models folder, or the real file a link
    // there led to. Every reader opens it without following a link.
    std::optional<std::filesystem::path> model_path(std::string_view id) const;
    // Every part of a split model after the first, each its name in the
    // model's folder or the real file a link there led to; none for a model
    // of one file.
    std::vector<std::filesystem::path> further_parts(std::string_view id) const;
    std::optional<std::filesystem::path> mmproj_path(std::string_view id) const;
    // What sits at the model's projector name when it is not a file (a FIFO,
    // a folder, a device): the projector is skipped, never opened.
    std::optional<NotRegularKind> projector_not_a_file(std::string_view id) const;
    // Why the engine left the model's projector out, when it did: the
    // engine's own words, kept beside the file.
    std::optional<std::string> projector_refusal(std::string_view id) const;
    std::optional<DetectedCapabilities> capabilities(std::string_view id) const;
    std::optional<std::string> label(std::string_view id) const;
    // The name people see: the person's own name for it, else the stored one.
    std::string shown_name(const InstalledModel& model) const;
    ModelResult<> set_label(std::string_view id, const std::optional<std::string>& label) const;
    ModelResult<> remove(std::string_view id) const;

    ModelResult<InstalledModel> import_local(const std::filesystem::path& path, SpaceProbe& probe) const;
    ModelResult<InstalledModel> import_local_set(const std::vector<std::filesystem::path>& paths, SpaceProbe& probe) const;
    ModelResult<InstalledModel> install_file(std::string_view id, std::string_view name, ModelSource source,
                                             const std::filesystem::path& file, std::string_view sha256,
                                             const GgufInfo& gguf) const;
    ModelResult<InstalledModel> install_parts(std::string_view id, std::string_view name, ModelSource source,
                                              const std::vector<VerifiedPart>& parts, const GgufInfo& gguf) const;

private:
    std::optional<InstalledModel> read_record(std::string_view id) const;
    // The record's model, or why its record gives none: a reason and words for the log.
    std::expected<InstalledModel, UnusableModel> read_record_or_why(std::string_view id) const;
    // The ids of the records in the folder, whether or not they give a model.
    std::vector<std::string> record_ids() const;
    InstalledModel as_listed(InstalledModel installed) const;
    bool has_projector(std::string_view id) const;
    void detect_and_cache(std::string_view id, const std::filesystem::path& model_file) const;
    ModelResult<> write_record(const InstalledModel& model) const;
    ModelResult<> check_space(std::uint64_t size, SpaceProbe& probe) const;
    ModelResult<> make_folders() const;
    // The file of a one-file model whose record names none: what a link at
    // its name leads to, kept in the record, or why it gives no model.
    std::expected<void, UnusableModel> resolve_link(InstalledModel& model) const;
    // The same for each part of a split model whose record names no file.
    std::expected<void, UnusableModel> resolve_part_links(InstalledModel& model) const;

    ModelDirs dirs_;
};

}  // namespace tolvar::models
