#include "engine/installed_models.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "json.h"

namespace tolvar::engine {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<models::gguf::GgufInfo> read_gguf(const json::Value& object) {
    if (!object.is_object()) return std::nullopt;
    models::gguf::GgufInfo info;
    auto arch = json::required_string(object, "architecture");
    if (!arch) return std::nullopt;
    info.architecture = *arch;
    info.name = json::optional_string(object, "name").value_or(std::nullopt);
    auto u = [&](std::string_view key) { return json::optional_u64(object, key).value_or(std::nullopt).value_or(0); };
    auto o = [&](std::string_view key) { return json::optional_u64(object, key).value_or(std::nullopt); };
    info.context_length = u("context_length");
    info.block_count = u("block_count");
    info.embedding_length = u("embedding_length");
    info.head_count = u("head_count");
    info.head_count_kv = u("head_count_kv");
    info.key_length = u("key_length");
    info.value_length = u("value_length");
    info.vocab_size = o("vocab_size");
    info.sliding_window = o("sliding_window");
    info.expert_count = o("expert_count");
    info.expert_used_count = o("expert_used_count");
    info.expert_keys_present = json::optional_bool(object, "expert_keys_present").value_or(std::nullopt).value_or(false);
    return info;
}

}  // namespace

bool is_model_id(std::string_view id) {
    if (id.empty() || id.front() == '.') return false;
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

ActiveFolderModels::ActiveFolderModels(fs::path data_dir) : active_(std::move(data_dir) / "models" / "active") {}

std::optional<InstalledModel> ActiveFolderModels::get(std::string_view id) const {
    if (!is_model_id(id)) return std::nullopt;
    std::error_code ec;
    const auto file = active_ / (std::string(id) + ".gguf");
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    auto text = read_text(active_ / (std::string(id) + ".json"));
    if (!text) return std::nullopt;
    auto value = json::parse(*text);
    if (!value || !value->is_object()) return std::nullopt;
    auto record_id = json::required_string(*value, "id");
    auto name = json::required_string(*value, "name");
    auto sha = json::required_string(*value, "sha256");
    auto size = json::required_u64(*value, "size_bytes");
    if (!record_id || *record_id != id || !name || !sha || !size) return std::nullopt;
    InstalledModel model{std::string(id), *name, *sha, *size, std::nullopt};
    if (auto gguf = value->find("gguf"); gguf != value->end()) model.gguf = read_gguf(*gguf);
    return model;
}

std::vector<InstalledModel> ActiveFolderModels::list() const {
    std::vector<InstalledModel> out;
    std::error_code ec;
    for (fs::directory_iterator it(active_, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!name.ends_with(".json")) continue;
        if (auto model = get(std::string_view(name).substr(0, name.size() - 5))) out.push_back(std::move(*model));
    }
    std::ranges::sort(out, {}, &InstalledModel::id);
    return out;
}

std::optional<fs::path> ActiveFolderModels::model_path(std::string_view id) const {
    if (!get(id)) return std::nullopt;
    return active_ / (std::string(id) + ".gguf");
}

std::optional<fs::path> ActiveFolderModels::mmproj_path(std::string_view id) const {
    if (!get(id)) return std::nullopt;
    auto path = active_ / (std::string(id) + ".mmproj.gguf");
    if (!models::gguf::has_gguf_magic(path)) return std::nullopt;
    return path;
}

}  // namespace tolvar::engine
