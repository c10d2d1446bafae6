// What the engine host needs of the installed-model registry: the list, one
// model by id, and the paths of its file and projector.
//
// One rule: an id that fails the id rule is simply not installed; it never
// names a file.
//
// `ActiveFolderModels` is the least form: it reads "models/active/{id}.gguf"
// and "{id}.json" directly and is replaced by an adapter over the full
// registry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/gguf.h"

namespace tolvar::engine {

struct InstalledModel {
    std::string id;
    std::string name;  // the label
    std::string sha256;
    std::uint64_t size_bytes = 0;
    std::optional<models::gguf::GgufInfo> gguf;
};

// Not empty, only ASCII letters, digits, ".", "_" and "-", not beginning with ".".
bool is_model_id(std::string_view id);

class InstalledModels {
public:
    virtual ~InstalledModels() = default;
    virtual std::vector<InstalledModel> list() const = 0;  // sorted by id
    virtual std::optional<InstalledModel> get(std::string_view id) const = 0;
    virtual std::optional<std::filesystem::path> model_path(std::string_view id) const = 0;
    virtual std::optional<std::filesystem::path> mmproj_path(std::string_view id) const = 0;
};

class ActiveFolderModels final : public InstalledModels {
public:
    explicit ActiveFolderModels(std::filesystem::path data_dir);
    std::vector<InstalledModel> list() const override;
    std::optional<InstalledModel> get(std::string_view id) const override;
    std::optional<std::filesystem::path> model_path(std::string_view id) const override;
    std::optional<std::filesystem::path> mmproj_path(std::string_view id) const override;

private:
    std::filesystem::path active_;
};

}  // namespace tolvar::engine
